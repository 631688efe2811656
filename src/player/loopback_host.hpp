// The Host check of the loopback servers (hub and HTTP server): a request may only name this
// machine's loopback address or "localhost" with the port the server listens on, so a page on
// another site whose name was re-pointed at 127.0.0.1 (DNS rebinding) is refused. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

#include <boost/beast/core/string.hpp>

namespace vistrel {

inline bool is_loopback_host(std::string_view host, unsigned short port) {
    const std::string suffix = ":" + std::to_string(port);
    return boost::beast::iequals(host, "127.0.0.1" + suffix) || boost::beast::iequals(host, "localhost" + suffix);
}

}  // namespace vistrel
