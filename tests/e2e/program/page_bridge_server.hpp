// PageBridgeServer: a second door to the Window API for a browser that has no native host, in the
// test build of the receiver only (vistrel-receiver-test-bridge); the shipped program has none.
//
// Listens on 127.0.0.1:<port> and serves
//   GET  /shim.js  the bridge script the native window injects, posting its calls to /call, so the
//                  page sees the same `window.vistrelHost` object and the same ready event;
//   POST /call     {"id", "method", "args"} -> {"id", "ok", "value"}: the dispatcher's result, or
//                  the failure's text when it threw (as the native host settles a call).
// A call is taken only with Origin exactly the player page's origin and Content-Type
// application/json (so a browser must pass the CORS preflight, answered for that origin alone),
// and every request must name 127.0.0.1:<port> or localhost:<port> as its Host.
//
// Threads: the main thread constructs it (from the application's start hook), starts it and shuts
// it down after the application has stopped. WORKERS threads "VistrelTestBridge" run the accept
// loop, the connections and the calls; a call blocks its worker, so at most WORKERS calls run at
// once. No locks of its own; the dispatcher's components guard their own state.
#pragma once

#include <memory>
#include <string>

#include "platform/window_host.hpp"

namespace vistrel::testing {

inline constexpr unsigned short TEST_BRIDGE_PORT = 45891;

class PageBridgeServer {
public:
    // Binds 127.0.0.1:`port` (0 picks a free one); throws boost::system::system_error when it
    // cannot. `allowed_origin` is the only page origin whose calls are run.
    PageBridgeServer(platform::BridgeDispatcher dispatcher, std::string allowed_origin, unsigned short port);
    ~PageBridgeServer();
    PageBridgeServer(const PageBridgeServer&) = delete;
    PageBridgeServer& operator=(const PageBridgeServer&) = delete;

    void start();
    // Stops the workers and drops open connections. Idempotent; main thread.
    void shutdown();
    unsigned short port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vistrel::testing
