// The application: the start sequence, the window's close behaviour, the event loop and the stop
// sequence. Owns every component. After the stop sequence the components are destroyed on the
// main thread, before any static object, and only once no page call runs inside them; a page call
// that does not end within a short grace is cut off by ending the process with nothing destroyed.
// Main thread only, except the closed handler, which the window host runs on its event-loop
// thread and which may overlap the final stop sequence.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window_host.hpp"

namespace vistrel {

struct LaunchOptions {
    bool background = false;  // --background: the window starts hidden, the tray's notice after the first load
    // Test builds only (never set by the shipped main): handed the page-call dispatcher once the
    // window exists, to offer the same calls to a browser that has no native host.
    std::function<void(const platform::BridgeDispatcher&)> extra_page_bridge;
    // Test builds only: called after the stop sequence, before the components are destroyed;
    // returns once no call made through `extra_page_bridge` runs any more.
    std::function<void()> close_extra_page_bridge;
    // Test builds only: makes the window host in place of platform::create_window_host, for a
    // system whose web runtime the test cannot have.
    std::function<std::unique_ptr<platform::WindowHost>(const platform::WindowOptions&, std::vector<std::string>,
                                                        platform::BridgeDispatcher)>
        window_host_factory;
    // Test builds only: told the page's address (which holds the window's secret) just before the
    // window is made, for a browser that stands in for the window.
    std::function<void(const std::string& page_url)> page_url_ready;
    // Test builds only: whether the AirPlay server hands its stream to the page (the Windows way)
    // instead of showing it itself; unset: the platform's way.
    std::optional<bool> airplay_relay_video;
};

LaunchOptions parse_command_line(const std::vector<std::string>& arguments);

// Steps 1 to 21 of the start and stop sequences; returns the exit status, or ends the process
// with it when a page call is still running. After a failed event loop, once everything has
// stopped, the user is told (window_failure_notice; on Windows a message box that waits).
// Start-step failures propagate to the caller, which must end the process without destructors
// (the started components' threads still run).
int run_application(const LaunchOptions& options);

// What the user is told when the program cannot go on: a start step failed, or the window's event
// loop failed; then the remedy depends on what failed (the program's own WebView2 loader: reinstall
// the program; the WebView2 Runtime missing: install it; else: repair it). `cause` is the error's
// text.
std::string start_failure_notice(const std::string& cause);
std::string window_failure_notice(platform::WebViewFailure kind, const std::string& cause);
// What a user is told whose start finds Tavrin running in another user's session.
std::string other_session_notice();

// Microsoft's page from which the WebView2 Runtime is installed.
inline constexpr const char* WEBVIEW2_RUNTIME_PAGE = "https://developer.microsoft.com/microsoft-edge/webview2/";

inline constexpr const char* PLAYER_ORIGIN = "http://127.0.0.1:45881";

}  // namespace vistrel
