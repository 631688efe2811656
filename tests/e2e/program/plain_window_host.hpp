// PlainWindowHost: a window host without a web view, for the Windows test build of the receiver
// (vistrel-receiver-test-bridge.exe) where no WebView2 runtime exists (Wine). The player page runs
// in a browser that reaches the Window API through PageBridgeServer instead; this host keeps the
// rest of the window's contract: an empty top-level window with the program's title that shows,
// hides, flashes and closes as the real one, the closing/closed handlers, and the session's end
// (WM_ENDSESSION) as the termination request. The system ends the process as soon as WM_ENDSESSION
// is answered, so the window is gone, and the closed handler has run, before it is.
//
// Threads: created on the main thread, which calls run(); the other calls may come from any thread
// and are queued to the window's loop (as in the real host). The loaded handler runs once on the
// loop when it starts (the page loads elsewhere). It makes no page calls of its own, so
// end_page_calls() has nothing to wait for. One lock, a leaf: the queue of calls for the loop.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/window_host.hpp"

namespace vistrel::testing {

// The same signature as platform::create_window_host; `methods` and `dispatcher` go unused.
// Throws std::runtime_error when the window cannot be created.
std::unique_ptr<platform::WindowHost> create_plain_window_host(const platform::WindowOptions& options,
                                                               std::vector<std::string> methods,
                                                               platform::BridgeDispatcher dispatcher);

}  // namespace vistrel::testing
