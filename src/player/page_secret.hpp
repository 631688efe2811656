// The window's secret: made fresh at each start and handed only to the program's own web view, in
// the page's address. The page server and the hub serve nothing without it, so that another
// account's program on this PC (loopback is shared by every session) gets no page, no status, no
// approval token and no frame. It never goes to the log or to a file.
// Pure functions apart from new_page_secret's random source; any thread, no locks.
#pragma once

#include <string>
#include <string_view>

namespace vistrel {

// 32 bytes from the secure random source as 64 lowercase hex digits (safe in a path). Throws
// OsError when the source cannot be read.
std::string new_page_secret();

// Whether `given` is `secret`; the time taken depends on the lengths alone.
bool is_page_secret(std::string_view given, std::string_view secret);

// The page's address: "http://127.0.0.1:<port>/<secret>/". The page finds the secret in it.
std::string player_page_url(std::string_view secret, unsigned short port);

// The path the page opens its hub connection on: "/<secret>".
std::string hub_path(std::string_view secret);

}  // namespace vistrel
