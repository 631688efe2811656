// WindowHost: the program's one window, showing the player page in a web view.
//
// Owns the native window, the web view and the host bridge (page script -> dispatcher).
// Threads: create the host and call run() on the main thread. show/hide/restore/toggle_fullscreen/
// set_urgent/destroy may be called from any thread, also while a bridge call runs: they are handed
// to the window's event loop and never block on it. After the window is gone they throw
// std::runtime_error (callers ignore it through run_safely).
// Events run on the event-loop thread: closing (return false to cancel the close), closed (the
// window is gone; the loop returns after it), loaded (each finished page load).
// Bridge calls run on worker threads, one per call, so a long call leaves the window responsive.
// No lock of this class is held while a handler or a bridge call runs.
// A lost display (the X connection breaks) ends run() with an error instead of the process.
// A page that hangs is loaded again. Windows: a browser process that exits is replaced on the same
// window (a new page load follows); only a web view that cannot be made again ends run() with an
// error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json_text.hpp"

namespace vistrel::platform {

struct WindowOptions {
    std::string title;
    std::string url;
    int width = 1180;
    int height = 760;
    int min_width = 760;
    int min_height = 500;
    std::string background = "#080b12";
    // Only pages whose address starts with this may use the bridge; the web view goes nowhere else.
    std::string trusted_origin;
    // Created hidden (a start into the tray): it shows only when show() is called.
    bool start_hidden = false;
};

// What kept the web view from running when the event loop fails: the user's remedy differs.
enum class WebViewFailure {
    other,            // the web view could not be created, or its browser process died
    loader_missing,   // the program's own WebView2Loader.dll is missing or broken: reinstall the program
    runtime_missing,  // no WebView2 Runtime on the machine: install it
};

// The event loop's failure, thrown by run(); what() is the English cause for the log.
class WindowLoopError : public std::runtime_error {
public:
    WindowLoopError(WebViewFailure kind, const std::string& cause) : std::runtime_error(cause), kind(kind) {}
    WebViewFailure kind;
};

// Runs one page call: method name and positional arguments in, result out (null for none).
// Throwing rejects the page's promise with the error's what() text.
using BridgeDispatcher = std::function<Json(const std::string& method, const Json& args)>;

class WindowHost {
public:
    virtual ~WindowHost() = default;

    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void restore() = 0;
    virtual void toggle_fullscreen() = 0;
    virtual void destroy() = 0;
    // As if the user pressed the close button: the closing handler decides.
    virtual void request_close() = 0;
    // Urgency hint (the Linux form of a taskbar flash); cleared when the window gains focus.
    virtual void set_urgent(bool urgent) = 0;
    virtual bool is_visible() const = 0;

    // The event loop; returns once the window is gone. Throws when the loop fails (WindowLoopError
    // when it knows why the web view could not run).
    virtual void run() = 0;

    // After the loop: starts no more bridge calls and waits up to `grace` for those still
    // running. True when none is left; otherwise the remaining ones still run inside the
    // dispatcher's objects, which must then stay alive. Main thread.
    virtual bool end_page_calls(std::chrono::milliseconds grace) {
        (void)grace;
        return true;
    }

    // Attach before run().
    std::function<bool()> on_closing;
    std::function<void()> on_closed;
    std::function<void()> on_loaded;
    // The system asks the program to end (Linux: SIGTERM, SIGINT or SIGHUP, e.g. at logout).
    std::function<void()> on_termination_request;
};

// The page-side bridge: `window.vistrelHost.<method>(...args)` returns a promise; the event
// "vistrel-host-ready" fires on `window` once the object exists.
inline constexpr const char* BRIDGE_GLOBAL = "vistrelHost";
inline constexpr const char* BRIDGE_READY_EVENT = "vistrel-host-ready";
// The shim that defines the bridge object over `post(text)`; the host settles calls by running
// `window.__vistrelHostSettle(id, ok, value)`, or, given `listen_expression` (a function that
// the shim calls once with a receiver of answers), by sending `bridge_answer_message`s to it.
std::string bridge_shim_script(const std::vector<std::string>& methods, const std::string& post_expression,
                               const std::string& listen_expression = "");

// One page call as it settles: the result, or (ok false) the failure's text.
struct BridgeAnswer {
    bool ok = true;
    Json value;
};
// A settled call as a message for the shim's receiver: {"id", "ok", "value"}.
Json bridge_answer_message(long long id, const BridgeAnswer& answer);
// Runs `dispatcher`; never throws.
BridgeAnswer run_bridge_call(const BridgeDispatcher& dispatcher, const std::string& method, const Json& args);

// Throws std::runtime_error when no window can be created (no display).
std::unique_ptr<WindowHost> create_window_host(const WindowOptions& options, std::vector<std::string> methods,
                                               BridgeDispatcher dispatcher);

}  // namespace vistrel::platform

namespace vistrel::platform {
// Name and version of the web runtime the window uses, for the start line.
std::string web_runtime_version();
// Why the web view cannot run on this machine, found without starting it (Windows: the program's
// WebView2 loader and an installed WebView2 Runtime); empty when nothing speaks against it. Checked
// before anything is announced, so that a PC without the runtime never shows a receiver.
std::optional<WindowLoopError> web_view_unavailable();
// Tells the user that the program cannot go on. Windows: a message box, which blocks the calling
// thread until it is closed; Linux: a line on standard error.
void show_failure_notice(const std::string& title, const std::string& text);
}  // namespace vistrel::platform
