// The program's end of the WebView2 host bridge: requests from the page as the shim sends them,
// the call on a page-call thread of its own, the answer posted back as the shim reads it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/window_host_bridge.hpp"

using namespace std::chrono_literals;

namespace vistrel::platform::win32 {
namespace {

constexpr const char* ORIGIN = "http://127.0.0.1:45881/";
constexpr auto HANG_GUARD = 30s;

std::wstring thread_description() {
    using Getter = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto getter = reinterpret_cast<Getter>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    PWSTR text = nullptr;
    if (!getter || FAILED(getter(GetCurrentThread(), &text)) || !text) return L"";
    std::wstring description(text);
    LocalFree(text);
    return description;
}

// The page's side: what the dispatcher saw, and the answers posted to the window.
struct Page {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> methods;
    std::vector<Json> arguments;
    std::vector<std::wstring> call_threads;
    std::vector<DWORD> call_thread_ids;
    std::vector<Json> answers;
    bool released = false;  // "block" waits for this
    bool window_gone = false;

    Json dispatch(const std::string& method, const Json& args) {
        {
            std::lock_guard guard(lock);
            methods.push_back(method);
            arguments.push_back(args);
            call_threads.push_back(thread_description());
            call_thread_ids.push_back(GetCurrentThreadId());
        }
        if (method == "block") {
            std::unique_lock guard(lock);
            changed.wait(guard, [this] { return released; });
        }
        if (method == "fail") throw std::runtime_error("没有网络");
        if (method == "nothing") return nullptr;
        return args;
    }

    void post(const std::string& answer) {
        std::lock_guard guard(lock);
        if (window_gone) throw std::runtime_error("The window is gone");
        answers.push_back(Json::parse(answer));
        changed.notify_all();
    }

    bool wait_for_answers(std::size_t count) {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, HANG_GUARD, [&] { return answers.size() >= count; });
    }

    void release() {
        std::lock_guard guard(lock);
        released = true;
        changed.notify_all();
    }
};

PageCallChannel make_channel(Page& page) {
    return PageCallChannel(
        ORIGIN, [&page](const std::string& method, const Json& args) { return page.dispatch(method, args); },
        [&page](const std::string& answer) { page.post(answer); });
}

TEST(Win32PageCalls, CallsRunOnNamedThreadsAndAnswerAsTheShimReadsThem) {
    Page page;
    auto channel = make_channel(page);
    ASSERT_TRUE(channel.receive("http://127.0.0.1:45881/", R"({"id": 1, "method": "echo", "args": ["text", true, {"n": 1, "s": "名字"}]})"));
    ASSERT_TRUE(channel.receive("http://127.0.0.1:45881/#settings", R"({"id": 2, "method": "fail", "args": []})"));
    ASSERT_TRUE(channel.receive("http://127.0.0.1:45881/", R"({"id": 3, "method": "nothing"})"));
    ASSERT_TRUE(page.wait_for_answers(3));
    ASSERT_TRUE(channel.end_calls(HANG_GUARD));

    std::lock_guard guard(page.lock);
    std::map<long long, Json> by_id;
    for (const auto& answer : page.answers) by_id[answer.at("id").get<long long>()] = answer;
    EXPECT_EQ(by_id[1], Json::parse(R"({"id": 1, "ok": true, "value": ["text", true, {"n": 1, "s": "名字"}]})"));
    EXPECT_EQ(by_id[2], Json::parse(R"({"id": 2, "ok": false, "value": "没有网络"})"));
    EXPECT_EQ(by_id[3], Json::parse(R"({"id": 3, "ok": true, "value": null})"));
    // A request without arguments is a call without arguments (calls start in any order).
    const auto nothing = std::find(page.methods.begin(), page.methods.end(), "nothing");
    ASSERT_NE(nothing, page.methods.end());
    EXPECT_EQ(page.arguments[static_cast<std::size_t>(nothing - page.methods.begin())], Json::array());
    for (std::size_t i = 0; i < page.call_threads.size(); ++i) {
        EXPECT_EQ(page.call_threads[i], L"VistrelPageCall");
        EXPECT_NE(page.call_thread_ids[i], GetCurrentThreadId());
    }
}

// Nothing but the shim's requests from the player page starts a call.
TEST(Win32PageCalls, DropsWhatIsNoRequestOfTheTrustedPage) {
    struct Case {
        const char* source;
        const char* message;
    };
    const Case cases[] = {
        {"http://127.0.0.1:45882/", R"({"id": 1, "method": "echo"})"},            // another port
        {"http://127.0.0.1:45881.example.net/", R"({"id": 1, "method": "echo"})"},  // a look-alike host
        {"https://example.net/?http://127.0.0.1:45881/", R"({"id": 1, "method": "echo"})"},
        {"", R"({"id": 1, "method": "echo"})"},  // no source known
        {ORIGIN, ""},                              // not a string message
        {ORIGIN, "{\"id\": 1, "},                  // not JSON
        {ORIGIN, R"([1, "echo", []])"},
        {ORIGIN, R"({"method": "echo"})"},
        {ORIGIN, R"({"id": "1", "method": "echo"})"},
        {ORIGIN, R"({"id": 1.5, "method": "echo"})"},
        {ORIGIN, R"({"id": 1})"},
        {ORIGIN, R"({"id": 1, "method": ["echo"]})"},
    };
    Page page;
    auto channel = make_channel(page);
    for (const auto& each : cases) EXPECT_FALSE(channel.receive(each.source, each.message)) << each.source << " " << each.message;
    EXPECT_TRUE(channel.end_calls(HANG_GUARD));
    std::lock_guard guard(page.lock);
    EXPECT_TRUE(page.methods.empty());
    EXPECT_TRUE(page.answers.empty());
}

TEST(Win32PageCalls, AnEmptyTrustedOriginLetsNoPageIn) {
    Page page;
    PageCallChannel channel(
        "", [&page](const std::string& method, const Json& args) { return page.dispatch(method, args); },
        [&page](const std::string& answer) { page.post(answer); });
    EXPECT_FALSE(channel.receive(ORIGIN, R"({"id": 1, "method": "echo"})"));
}

// A long call (a network tool) holds up neither a later call nor the window's thread; at the end
// of the program it is reported as still running, and no new call starts.
TEST(Win32PageCalls, ASlowCallHoldsUpNothingAndIsReportedAtTheEnd) {
    Page page;
    auto channel = make_channel(page);
    ASSERT_TRUE(channel.receive(ORIGIN, R"({"id": 1, "method": "block"})"));
    ASSERT_TRUE(channel.receive(ORIGIN, R"({"id": 2, "method": "echo", "args": ["quick"]})"));
    ASSERT_TRUE(page.wait_for_answers(1));
    {
        std::lock_guard guard(page.lock);
        EXPECT_EQ(page.answers.front().at("id"), 2);
    }
    EXPECT_FALSE(channel.end_calls(0ms));
    EXPECT_FALSE(channel.receive(ORIGIN, R"({"id": 3, "method": "echo"})"));
    page.release();
    EXPECT_TRUE(channel.end_calls(HANG_GUARD));
    std::lock_guard guard(page.lock);
    std::sort(page.methods.begin(), page.methods.end());  // the two calls start in any order
    EXPECT_EQ(page.methods, (std::vector<std::string>{"block", "echo"}));
}

// The window closed while a call ran: the answer has nowhere to go and is dropped.
TEST(Win32PageCalls, AnAnswerForAWindowThatIsGoneIsDropped) {
    Page page;
    auto channel = make_channel(page);
    {
        std::lock_guard guard(page.lock);
        page.window_gone = true;
    }
    ASSERT_TRUE(channel.receive(ORIGIN, R"({"id": 1, "method": "echo"})"));
    EXPECT_TRUE(channel.end_calls(HANG_GUARD));
    std::lock_guard guard(page.lock);
    EXPECT_EQ(page.methods.size(), 1u);
    EXPECT_TRUE(page.answers.empty());
}

}  // namespace
}  // namespace vistrel::platform::win32
