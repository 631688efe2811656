// The Win32 window host under Wine on a virtual X display (Wine opens no window without one).
// Wine has no WebView2 runtime: the same tests run from a folder without WebView2Loader.dll and
// from one with the stand-in loader (tests/fakes/webview2/), which answers as a machine without
// the runtime, keeps the runtime "starting" so that the window's own loop can be driven, or runs
// a stand-in web view whose browser can be ended on cue and which records what the host set.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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

std::unique_ptr<WindowHost> make_host(bool start_hidden = false) {
    WindowOptions options;
    options.start_hidden = start_hidden;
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

bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 1500 && !condition(); ++i) std::this_thread::sleep_for(20ms);
    return condition();
}

// The stand-in's cues and its record of what the host asked for.
template <class Function>
Function stand_in(const char* name) {
    // The same module the host loads: a second load only counts a reference.
    static HMODULE loader = LoadLibraryW((executable_dir() / "WebView2Loader.dll").wstring().c_str());
    auto entry = loader ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(loader, name))) : nullptr;
    if (!entry) throw std::runtime_error(std::string("the stand-in loader has no ") + name);
    return entry;
}
std::string stand_in_record() {
    auto read = stand_in<size_t (*)(char*, size_t)>("vistrel_fake_webview2_record");
    std::string text(read(nullptr, 0) + 1, '\0');
    text.resize(read(text.data(), text.size()));
    return text;
}
void stand_in_cue(const char* name) { stand_in<void (*)()>(name)(); }
void stand_in_cue(const char* name, const wchar_t* address) { stand_in<void (*)(const wchar_t*)>(name)(address); }
bool recorded(const std::string& line) { return stand_in_record().find(line + "\n") != std::string::npos; }

// Runs a host on the stand-in web view: `drive` runs on another thread once the first page has
// loaded and returns; the window is then destroyed. The loop's error, if any, is returned.
struct RunningHost {
    explicit RunningHost(const wchar_t* mode = L"running", bool start_hidden = false) {
        SetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2", mode);
        stand_in_cue("vistrel_fake_webview2_reset");
        host = make_host(start_hidden);
        host->on_loaded = [this] { ++loads; };
        host->on_closed = [this] { closed = true; };
    }
    std::string run(const std::function<void()>& drive) {
        std::thread driver([&] {
            if (eventually([&] { return loads.load() >= 1; })) drive();
            run_safely_destroy();
        });
        std::string failure;
        try {
            host->run();
        } catch (const WindowLoopError& error) {
            failure = error.what();
        }
        driver.join();
        return failure;
    }
    void run_safely_destroy() {
        try {
            host->destroy();
        } catch (const std::runtime_error&) {
            // already gone: the loop failed
        }
    }
    std::unique_ptr<WindowHost> host;
    std::atomic<int> loads{0};
    std::atomic<bool> closed{false};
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

// The browser process exits under a running window: a new environment, controller and web view
// take its place on the same window and load the page again, with the bridge; the loop goes on.
TEST_F(Win32WindowHost, ABrowserProcessExitIsSurvivedOnTheSameWindow) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    RunningHost running;
    bool reloaded = false, visible_after = false;
    const std::string failure = running.run([&] {
        stand_in_cue("vistrel_fake_webview2_end_browser");
        reloaded = eventually([&] { return running.loads.load() == 2; });
        visible_after = running.host->is_visible();
    });
    EXPECT_EQ(failure, "");
    EXPECT_TRUE(reloaded);
    EXPECT_TRUE(visible_after);
    EXPECT_TRUE(running.closed);
    for (const char* line : {"browser exited view=1", "environment 2", "controller view=2", "script view=2 bridge",
                             "visible view=2 1", "navigate view=2 loaded http://127.0.0.1:45881/"})
        EXPECT_TRUE(recorded(line)) << line << " in\n" << stand_in_record();
}

// Only a web view that cannot be made again ends the program (with the cause, no closed event).
TEST_F(Win32WindowHost, AWebViewThatCannotBeMadeAgainFailsTheLoop) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    RunningHost running(L"broken-restart");
    const std::string failure = running.run([&] {
        stand_in_cue("vistrel_fake_webview2_end_browser");
        eventually([&] { return !running.host->is_visible(); });
    });
    EXPECT_THAT(failure, HasSubstr("The WebView2 runtime cannot start (0x80004005)"));
    EXPECT_FALSE(running.closed);
    EXPECT_EQ(running.loads.load(), 1);
}

// Browser keys, zoom, autofill, swipes and external drops are off; the page cannot be left for
// another origin nor open a window; a navigation inside the page's origin goes through.
TEST_F(Win32WindowHost, TheWebViewServesThePageOnly) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    RunningHost running;
    bool settled = false;
    running.run([&] {
        stand_in_cue("vistrel_fake_webview2_page_navigates", L"https://example.com/");
        stand_in_cue("vistrel_fake_webview2_page_navigates", L"http://127.0.0.1:45882/");
        stand_in_cue("vistrel_fake_webview2_page_opens_window", L"https://example.com/");
        stand_in_cue("vistrel_fake_webview2_page_navigates", L"http://127.0.0.1:45881/?again");
        settled = eventually([&] { return running.loads.load() == 2; });
    });
    EXPECT_TRUE(settled);
    for (const char* line :
         {"setting AreBrowserAcceleratorKeysEnabled=0", "setting IsZoomControlEnabled=0", "setting IsPinchZoomEnabled=0",
          "setting AreDefaultContextMenusEnabled=0", "setting AreDevToolsEnabled=0", "setting IsSwipeNavigationEnabled=0",
          "setting IsGeneralAutofillEnabled=0", "setting IsPasswordAutosaveEnabled=0", "setting AllowExternalDrop=0",
          "setting AreHostObjectsAllowed=0", "page-navigation view=1 cancelled https://example.com/",
          "page-navigation view=1 cancelled http://127.0.0.1:45882/", "new window refused https://example.com/",
          "page-navigation view=1 loaded http://127.0.0.1:45881/?again"})
        EXPECT_TRUE(recorded(line)) << line << " in\n" << stand_in_record();
    EXPECT_FALSE(recorded("not implemented")) << stand_in_record();
}

// A hung page is loaded anew once, however often the runtime repeats its report.
TEST_F(Win32WindowHost, AHungPageIsLoadedAgainOnce) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    RunningHost running;
    bool reloaded = false;
    running.run([&] {
        stand_in_cue("vistrel_fake_webview2_hang_page");
        reloaded = eventually([&] { return running.loads.load() == 2; });
    });
    EXPECT_TRUE(reloaded);
    const std::string log = stand_in_record();
    const auto hung = log.find("page hung view=1\n");
    ASSERT_NE(hung, std::string::npos) << log;
    const std::string after = log.substr(hung);
    EXPECT_NE(after.find("navigate view=1 loaded http://127.0.0.1:45881/\n"), std::string::npos) << log;
    EXPECT_EQ(after.find("navigate", after.find("navigate") + 1), std::string::npos) << log;
}

// A window made hidden (a start into the tray) loads its page unseen and shows when asked.
TEST_F(Win32WindowHost, AHiddenWindowLoadsUnseenAndShowsWhenAsked) {
    if (!loader_beside_us()) GTEST_SKIP() << "needs the stand-in loader";
    RunningHost running(L"running", true);
    bool hidden_after_load = false, shown = false;
    running.run([&] {
        hidden_after_load = !running.host->is_visible();
        running.host->show();
        shown = eventually([&] { return running.host->is_visible(); });
    });
    EXPECT_TRUE(hidden_after_load);
    EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace vistrel::platform
