// The Win32 window host under Wine on a virtual X display (Wine opens no window without one).
// Wine has no WebView2 runtime: the same tests run from a folder without WebView2Loader.dll and
// from one with a stand-in loader (window_host_fake_loader.cpp) that answers as a machine without
// the runtime, or keeps the runtime "starting" so that the window's own loop can be driven.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/system.hpp"
#include "platform/window_host.hpp"

using namespace std::chrono_literals;
using testing::HasSubstr;

namespace vistrel::platform {
namespace {

bool loader_beside_us() { return std::filesystem::exists(executable_dir() / "WebView2Loader.dll"); }

std::unique_ptr<WindowHost> make_host() {
    WindowOptions options;
    options.title = "Tavrin";
    options.url = "http://127.0.0.1:45881/";
    options.trusted_origin = "http://127.0.0.1:45881/";
    return create_window_host(options, {"echo"}, [](const std::string&, const Json& args) { return args; });
}

class Win32WindowHost : public testing::Test {
protected:
    void SetUp() override { SetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2", nullptr); }
    void TearDown() override { SetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2", nullptr); }
};

// The program logs the cause, stops and tells the user (application.cpp); the host's part is a
// loop that fails with a cause that names what is missing, and no closed event.
TEST_F(Win32WindowHost, TheLoopFailsWithTheCauseWhenTheWebViewCannotStart) {
    auto host = make_host();
    bool closed = false;
    host->on_closed = [&] { closed = true; };
    EXPECT_TRUE(host->is_visible());  // the window opens before the web view exists

    std::string cause;
    WebViewFailure kind = WebViewFailure::other;
    try {
        host->run();
    } catch (const WindowLoopError& error) {
        cause = error.what();
        kind = error.kind;
    }
    // The two need different remedies: install the runtime, or reinstall the program.
    if (loader_beside_us()) {
        EXPECT_EQ(kind, WebViewFailure::runtime_missing);
        EXPECT_THAT(cause, HasSubstr("The Microsoft Edge WebView2 Runtime is not installed (0x80070002)"));
    } else {
        EXPECT_EQ(kind, WebViewFailure::loader_missing);
        EXPECT_THAT(cause, HasSubstr("WebView2Loader.dll"));
        EXPECT_THAT(cause, HasSubstr("reinstalled"));
    }
    EXPECT_FALSE(closed);
    EXPECT_FALSE(host->is_visible());
    EXPECT_THROW(host->show(), std::runtime_error);  // callers ignore it through run_safely
    EXPECT_TRUE(host->end_page_calls(0ms));
}

TEST_F(Win32WindowHost, TheStartLineNamesAMissingRuntime) {
    const std::string version = web_runtime_version();
    EXPECT_THAT(version, HasSubstr("WebView2 unavailable"));
    EXPECT_THAT(version, HasSubstr(loader_beside_us() ? "0x80070002" : "WebView2Loader.dll"));
}

// While the web view starts, the window is already the program's: operations from other threads
// reach it, the closing handler can keep it, destroy ends the loop after the closed event.
TEST_F(Win32WindowHost, OperationsFromOtherThreadsDriveTheWindow) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    SetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2", L"pending");
    auto host = make_host();
    std::atomic<int> closing_asked{0};
    std::atomic<bool> closed{false};
    host->on_closing = [&] {
        ++closing_asked;
        return false;  // hide to the tray instead
    };
    host->on_closed = [&] { closed = true; };

    std::atomic<bool> hidden_seen{false}, shown_seen{false}, kept_open{false};
    std::thread driver([&] {
        auto eventually = [](auto condition) {
            for (int i = 0; i < 1500 && !condition(); ++i) std::this_thread::sleep_for(20ms);
            return condition();
        };
        host->hide();
        hidden_seen = eventually([&] { return !host->is_visible(); });
        host->show();
        shown_seen = eventually([&] { return host->is_visible(); });
        host->request_close();
        kept_open = eventually([&] { return closing_asked.load() == 1; }) && host->is_visible();
        host->destroy();
    });
    host->run();  // returns normally once the window is gone
    driver.join();

    EXPECT_TRUE(hidden_seen);
    EXPECT_TRUE(shown_seen);
    EXPECT_TRUE(kept_open);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closing_asked.load(), 1);  // destroy closes for good without asking
    EXPECT_THROW(host->hide(), std::runtime_error);
}


// Windows ends the process as soon as the session-end message is answered: the window, and with it
// the program's stop sequence (the closed handler), must be gone by then.
TEST_F(Win32WindowHost, TheSessionEndClosesTheWindowBeforeItIsAnswered) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    SetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2", L"pending");
    auto host = make_host();
    std::atomic<bool> termination_asked{false}, closed{false};
    host->on_termination_request = [&] { termination_asked = true; };
    host->on_closed = [&] { closed = true; };
    const DWORD window_thread = GetCurrentThreadId();

    std::atomic<bool> closed_when_answered{false}, asked_when_answered{false};
    std::thread session([&] {
        for (int i = 0; i < 1500 && !host->is_visible(); ++i) std::this_thread::sleep_for(20ms);
        HWND window = nullptr;
        EnumThreadWindows(
            window_thread,
            [](HWND found, LPARAM out) {
                *reinterpret_cast<HWND*>(out) = found;
                return FALSE;
            },
            reinterpret_cast<LPARAM>(&window));
        if (!window) return host->destroy();
        SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
        asked_when_answered = termination_asked.load();
        closed_when_answered = closed.load();
        if (!closed_when_answered) host->destroy();  // so that the loop ends and the test fails
    });
    host->run();
    session.join();

    EXPECT_TRUE(asked_when_answered);
    EXPECT_TRUE(closed_when_answered);
}

}  // namespace
}  // namespace vistrel::platform
