// PageCallChannel: the program's end of the host bridge for a web view that talks in messages
// (WebView2's postMessage / PostWebMessageAsJson). A request is the shim's JSON text
// {"id", "method", "args"}; the answer goes back as the text of a `bridge_answer_message`.
//
// Owns the page-call threads. Threads: receive() on the window's thread; each call runs on a
// thread of its own (OS name "VistrelPageCall") and hands its answer to `post` there (post moves
// it to the window's thread and throws std::runtime_error once the window is gone, which the
// channel ignores); end_calls() on the main thread after the event loop; the destructor joins
// every call, so the dispatcher's objects must outlive it. `_calls_lock` is a leaf, never held
// while a call or `post` runs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/window_host.hpp"

namespace vistrel::platform::win32 {

// The page side of the channel, for bridge_shim_script: requests go out with WebView2's
// postMessage, answers come in as its "message" events.
inline constexpr const char* WEBVIEW2_POST_EXPRESSION = "window.chrome.webview.postMessage(text)";
inline constexpr const char* WEBVIEW2_LISTEN_EXPRESSION =
    "(deliver) => window.chrome.webview.addEventListener(\"message\", (event) => deliver(event.data))";

class PageCallChannel {
public:
    using Post = std::function<void(const std::string& answer)>;

    PageCallChannel(std::string trusted_origin, BridgeDispatcher dispatcher, Post post);
    ~PageCallChannel();
    PageCallChannel(const PageCallChannel&) = delete;
    PageCallChannel& operator=(const PageCallChannel&) = delete;

    // One message from the page at `source` (the document's address). Starts the call and
    // answers true; false when the message is dropped: a page outside the trusted origin, a text
    // that is no request, or a channel that takes no more calls.
    bool receive(const std::string& source, const std::string& message);

    // Takes no more calls and waits up to `grace` for the running ones; true when none is left.
    bool end_calls(std::chrono::milliseconds grace);

private:
    struct Call {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    void _run_call(long long id, const std::string& method, const Json& args);
    void _join_finished_calls();  // under _calls_lock

    const std::string _trusted_origin;
    const BridgeDispatcher _dispatcher;
    const Post _post;
    std::mutex _calls_lock;                  // guards _calls, _closed and each call's `done` change
    std::condition_variable _calls_changed;  // a call finished
    std::list<Call> _calls;
    bool _closed = false;
};

}  // namespace vistrel::platform::win32
