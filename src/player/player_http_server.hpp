// PlayerHttpServer: serves the player page and the brand logo to the window on 127.0.0.1.
//
// Owns the page bytes and the logo bytes (read once at construction, never changed), the
// listening socket, the serving thread "VistrelPlayerHttp" and one thread per request (each
// owns its socket). Requests only read the immutable bytes. `_requests_lock` guards the list of
// running requests and `_shutdown_lock` makes shutdown run once; both are leaves.
// The main thread constructs, starts and shuts it down. Nothing is logged per request.
// Safe form: a request whose Host is not 127.0.0.1:<port> or localhost:<port> is refused (421;
// 400 without a Host), so a site re-pointed at 127.0.0.1 (DNS rebinding) cannot read the page.
// Everything is served under the window's secret only ("/<secret>/", "/<secret>/index.html",
// "/<secret>/brand-logo.png"); any other target is refused (403) whatever its method, so another
// program on this PC learns nothing. No response may be stored: the addresses hold the secret.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

namespace vistrel {

inline constexpr unsigned short PLAYER_PORT = 45881;

class PlayerHttpServer {
public:
    // Reads the logo and binds 127.0.0.1:`port` (0 picks a free port, tests). Throws OsError when
    // the logo cannot be read or the address cannot be bound. `page_secret`: see page_secret.hpp.
    PlayerHttpServer(std::string_view page, const std::filesystem::path& logo_file, std::string page_secret,
                     unsigned short port = PLAYER_PORT);
    // Calls shutdown().
    ~PlayerHttpServer();
    PlayerHttpServer(const PlayerHttpServer&) = delete;
    PlayerHttpServer& operator=(const PlayerHttpServer&) = delete;

    // Starts the serving thread, then logs the page address.
    void start();
    // Stops accepting and waits for the serving thread, closes the listening socket, then ends
    // and joins the running requests. Idempotent; a concurrent second call waits for the first.
    void shutdown();

    unsigned short port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vistrel
