// The GTK window host under a real X server (run by CTest through xvfb-run).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "platform/window_host.hpp"
#include "support/static_http_server.hpp"

using namespace std::chrono_literals;
using vistrel::Json;
using vistrel::platform::WindowHost;

namespace {

// The page drives the bridge itself and reports what it saw through `report`.
const char* BRIDGE_PAGE = R"HTML(<!doctype html><html><body><script>
window.addEventListener("vistrel-host-ready", async () => {
  const host = window.vistrelHost;
  const seen = {};
  seen.echo = await host.echo("text", true, { n: 1, s: "名字" });
  try { await host.fail(); seen.fail = "resolved"; } catch (error) { seen.fail = error.message; }
  seen.nothing = await host.nothing();
  // A slow call must not hold up a quick one made after it.
  const order = [];
  const slow = host.slow().then(() => order.push("slow"));
  await host.echo().then(() => order.push("quick"));
  await slow;
  seen.order = order;
  host.report(seen);
});
</script></body></html>)HTML";

// The calling thread's name as the system (and the crash report) sees it.
std::string os_thread_name() {
    std::ifstream in("/proc/thread-self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

struct Recorder {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> methods;
    std::vector<std::string> thread_names;
    Json report;
    bool reported = false;
    bool blocked = true;  // "block" waits while this holds

    Json dispatch(const std::string& method, const Json& args) {
        {
            std::lock_guard guard(lock);
            methods.push_back(method);
            thread_names.push_back(os_thread_name());
            changed.notify_all();
        }
        if (method == "block") {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return !blocked; });
        }
        if (method == "echo") return args;
        if (method == "fail") throw std::runtime_error("没有网络");
        if (method == "slow") std::this_thread::sleep_for(1500ms);
        if (method == "report") {
            std::lock_guard guard(lock);
            report = args.at(0);
            reported = true;
            changed.notify_all();
        }
        return nullptr;
    }
};

std::unique_ptr<WindowHost> make_host(const std::string& url, const std::string& origin, Recorder& recorder) {
    vistrel::platform::WindowOptions options;
    options.title = "Tavrin";
    options.url = url;
    options.trusted_origin = origin + "/";
    return vistrel::platform::create_window_host(options, {"echo", "fail", "nothing", "slow", "report", "block"},
                                                 [&recorder](const std::string& method, const Json& args) {
                                                     return recorder.dispatch(method, args);
                                                 });
}

// Waits (off the GTK thread) until `condition` holds, for at most `limit`.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

}  // namespace

TEST(GtkWindowHost, BridgeCallsRoundTripAndReportFailures) {
    vistrel::testing::StaticHttpServer page(BRIDGE_PAGE);
    Recorder recorder;
    auto host = make_host(page.origin() + "/", page.origin(), recorder);
    std::thread closer([&] {
        std::unique_lock lock(recorder.lock);
        recorder.changed.wait_for(lock, 30s, [&] { return recorder.reported; });
        lock.unlock();
        host->destroy();
    });
    host->run();
    closer.join();

    ASSERT_TRUE(recorder.reported);
    EXPECT_EQ(recorder.report["echo"], Json::parse(R"(["text", true, {"n": 1, "s": "名字"}])"));
    EXPECT_EQ(recorder.report["fail"], "没有网络");
    EXPECT_FALSE(recorder.report.contains("nothing"));  // undefined is dropped by JSON.stringify
    EXPECT_EQ(recorder.report["order"], Json::parse(R"(["quick", "slow"])"));
    // Named, so that a crash report shows which threads were in page calls.
    for (const auto& name : recorder.thread_names) EXPECT_EQ(name, "VistrelPageCall");
}

// At the end of the program: a call still running is reported (its objects must stay alive)
// once the grace is over; calls that have ended are joined.
TEST(GtkWindowHost, EndingPageCallsReportsACallStillRunning) {
    vistrel::testing::StaticHttpServer page(R"HTML(<!doctype html><html><body><script>
window.addEventListener("vistrel-host-ready", () => {
  window.vistrelHost.block();
  setInterval(() => window.vistrelHost.echo(), 100);
});
</script></body></html>)HTML");
    Recorder recorder;
    auto host = make_host(page.origin() + "/", page.origin(), recorder);
    std::thread closer([&] {
        std::unique_lock lock(recorder.lock);
        recorder.changed.wait_for(lock, 30s, [&] {
            return std::count(recorder.methods.begin(), recorder.methods.end(), "echo") >= 2;
        });
        lock.unlock();
        host->destroy();
    });
    host->run();
    closer.join();

    EXPECT_FALSE(host->end_page_calls(0ms));
    {
        std::lock_guard guard(recorder.lock);
        ASSERT_EQ(recorder.methods.front(), "block");
        recorder.blocked = false;
    }
    recorder.changed.notify_all();
    EXPECT_TRUE(host->end_page_calls(20s));
}

TEST(GtkWindowHost, PageFromAnotherOriginGetsNoBridge) {
    vistrel::testing::StaticHttpServer page(BRIDGE_PAGE);
    Recorder recorder;
    auto host = make_host(page.origin() + "/", "http://127.0.0.1:1", recorder);
    std::atomic<bool> loaded{false};
    host->on_loaded = [&] { loaded = true; };
    std::thread closer([&] {
        eventually([&] { return loaded.load(); });
        std::this_thread::sleep_for(1s);  // room for a call that must not come
        host->destroy();
    });
    host->run();
    closer.join();
    EXPECT_TRUE(loaded);
    EXPECT_TRUE(recorder.methods.empty());
}

TEST(GtkWindowHost, OperationsFromOtherThreadsAndTheCloseHandlers) {
    vistrel::testing::StaticHttpServer page("<!doctype html><title>t</title>");
    Recorder recorder;
    auto host = make_host(page.origin() + "/", page.origin(), recorder);
    std::atomic<int> closing_calls{0};
    std::atomic<bool> allow_close{false};
    std::atomic<bool> closed{false};
    host->on_closing = [&] {
        ++closing_calls;
        return allow_close.load();
    };
    host->on_closed = [&] { closed = true; };

    bool hidden = false, shown_again = false, survived_cancel = false;
    std::thread driver([&] {
        eventually([&] { return host->is_visible(); });
        host->hide();
        hidden = eventually([&] { return !host->is_visible(); });
        host->show();
        shown_again = eventually([&] { return host->is_visible(); });
        host->restore();
        host->toggle_fullscreen();
        host->toggle_fullscreen();
        host->request_close();  // cancelled by the handler
        eventually([&] { return closing_calls.load() == 1; });
        survived_cancel = !closed && host->is_visible();
        allow_close = true;
        host->request_close();
    });
    host->run();  // returns once the window is gone
    driver.join();

    EXPECT_TRUE(hidden);
    EXPECT_TRUE(shown_again);
    EXPECT_TRUE(survived_cancel);
    EXPECT_EQ(closing_calls, 2);
    EXPECT_TRUE(closed);
    EXPECT_THROW(host->show(), std::runtime_error);
}

// A page that stops responding is ended and loaded again. The page hangs on its first load only
// (the mark lives in the page's storage, named for this run) and reports on the next.
TEST(GtkWindowHost, AHungPageIsLoadedAgain) {
    vistrel::testing::StaticHttpServer page(R"HTML(<!doctype html><html><body><script>
window.addEventListener("vistrel-host-ready", () => {
  const mark = "hung" + location.hash;
  if (!localStorage.getItem(mark)) {
    localStorage.setItem(mark, "1");
    for (const end = Date.now() + 120000; Date.now() < end;) {}
  }
  localStorage.removeItem(mark);
  window.vistrelHost.report({ again: true });
});
</script></body></html>)HTML");
    Recorder recorder;
    const std::string run = std::to_string(getpid()) + "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto host = make_host(page.origin() + "/#" + run, page.origin(), recorder);
    std::thread closer([&] {
        std::unique_lock lock(recorder.lock);
        recorder.changed.wait_for(lock, 90s, [&] { return recorder.reported; });
        lock.unlock();
        host->destroy();
    });
    host->run();
    closer.join();
    ASSERT_TRUE(recorder.reported);
    EXPECT_EQ(recorder.report["again"], true);
}
