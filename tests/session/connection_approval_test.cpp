#include "session/connection_approval.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.hpp"
#include "core/log.hpp"
#include "core/errors.hpp"
#include "core/event.hpp"
#include "core/json_text.hpp"
#include "platform/window_host.hpp"
#include "player/player_hub.hpp"
#include "support/log_capture.hpp"
#include "support/page_client.hpp"
#include "support/poll.hpp"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

constexpr auto DEADLINE = 10s;  // only to keep a broken test from hanging

std::string repeat(const std::string& piece, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += piece;
    return out;
}

// The page's side of the hub. A page that connects just as a request begins can get the prompt
// twice (the hub's greeting and the broadcast, the line's length perhaps different); like the real
// page, it skips a repeated prompt.
class Page {
public:
    explicit Page(const PlayerHub& hub) : _client(hub) {}

    std::string next_text() {
        while (true) {
            const auto message = _client.read(DEADLINE);
            if (!message || message->binary) {
                ADD_FAILURE() << "no text message reached the page";
                return "{}";
            }
            const Json parsed = Json::parse(message->data);
            if (parsed.value("kind", "") == "approval-request") {
                if (parsed.value("token", "") == _prompt) continue;
                _prompt = parsed.value("token", "");
            }
            return message->data;
        }
    }
    Json next() { return Json::parse(next_text()); }

private:
    testing::PageClient _client;
    std::string _prompt;  // token of the last prompt
};

// A real hub on an ephemeral loopback port, a log file, and the manager under test. Requests run on
// threads owned by the fixture so that a failing test still ends them (shutdown) before joining.
class ApprovalTest : public ::testing::Test {
protected:
    void SetUp() override {
        _serving = std::thread([this] { _hub.serve(_stop); });
        ASSERT_TRUE(_hub.wait_listening(DEADLINE));
        _manager = std::make_unique<ConnectionApprovalManager>(_hub, APPROVAL_TIMEOUT, &_window);
    }

    void TearDown() override {
        if (_manager) _manager->shutdown();
        _requests.clear();
        _stop.set();
        _hub.shutdown();
        if (_serving.joinable()) _serving.join();
        _manager.reset();
    }

    void use_wait_timeout(std::chrono::milliseconds timeout, std::chrono::milliseconds prompt_hold = PROMPT_HOLD) {
        _manager.reset();
        _manager = std::make_unique<ConnectionApprovalManager>(_hub, timeout, &_window, prompt_hold);
    }

    std::shared_future<bool> start_request(std::string protocol, std::string device, std::string model = "",
                                           std::string address = "", std::string token = "") {
        std::shared_future<bool> result =
            std::async(std::launch::async, [=, this] { return _manager->request(protocol, device, model, address, token); })
                .share();
        _requests.push_back(result);
        return result;
    }

    // A page that has received its initial status, so it is in the hub's client set.
    std::unique_ptr<Page> connect_page() {
        auto page = std::make_unique<Page>(_hub);
        EXPECT_EQ(page->next().value("kind", ""), "status");
        return page;
    }

    std::string wait_for_pending_token() {
        EXPECT_TRUE(testing::poll_until([this] { return _manager->pending_json().has_value(); }));
        const auto text = _manager->pending_json();
        return text ? Json::parse(*text).value("token", "") : "";
    }

    bool log_contains(const std::string& needle) const {
        return testing::poll_until([&] { return _log.contains(needle); });
    }

    static bool ready(const std::shared_future<bool>& result) { return result.wait_for(DEADLINE) == std::future_status::ready; }

    const testing::LogCapture _log;
    PlayerHub _hub{0};
    Handle<platform::WindowHost> _window;  // empty until a test publishes its window
    Event _stop;
    std::thread _serving;
    std::unique_ptr<ConnectionApprovalManager> _manager;
    std::vector<std::shared_future<bool>> _requests;
};

TEST_F(ApprovalTest, AllowedAnswerReachesTheWaitingRequestAndThePage) {
    auto page = connect_page();
    auto result = start_request("Android", "Pixel Tablet", "", "192.168.1.20");

    const std::string request_text = page->next_text();
    const Json request = Json::parse(request_text);
    const std::string token = request["token"];
    EXPECT_EQ(request_text, "{\"kind\": \"approval-request\", \"token\": \"" + token +
                                      "\", \"protocol\": \"Android\", \"deviceName\": \"Pixel Tablet\", \"model\": \"\", "
                                      "\"address\": \"192.168.1.20\", \"timeoutSeconds\": 30, \"waiting\": 0}");
    EXPECT_EQ(_manager->pending_json(), request_text);
    EXPECT_TRUE(log_contains("Waiting for user approval protocol=Android device=Pixel Tablet model= address=192.168.1.20"));

    EXPECT_TRUE(_manager->respond(token, true));
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get());
    EXPECT_EQ(page->next_text(), "{\"kind\": \"approval-cleared\", \"token\": \"" + token + "\", \"allowed\": true}");
    EXPECT_TRUE(log_contains("Approval completed protocol=Android device=Pixel Tablet allowed=True timeout=False"));

    EXPECT_FALSE(_manager->respond(token, true)) << "an answer after the end finds no request";
    EXPECT_FALSE(_manager->pending_json());
}

TEST_F(ApprovalTest, DeniedAnswerEndsTheRequestRefused) {
    auto page = connect_page();
    auto result = start_request("AirPlay", "iPad", "iPad13,4", "", "airplay-token-1");
    EXPECT_EQ(page->next()["token"], "airplay-token-1") << "an AirPlay token is carried unchanged";
    EXPECT_TRUE(_manager->respond("airplay-token-1", false));
    ASSERT_TRUE(ready(result));
    EXPECT_FALSE(result.get());
    const Json cleared = page->next();
    EXPECT_EQ(cleared["kind"], "approval-cleared");
    EXPECT_EQ(cleared["allowed"], false);
    EXPECT_TRUE(log_contains("Approval completed protocol=AirPlay device=iPad allowed=False timeout=False"));
}

TEST_F(ApprovalTest, SecondRequestIsRefusedAtOnceAndLeavesTheFirstWaiting) {
    auto page = connect_page();
    auto first = start_request("Android", "First");
    const std::string token = page->next()["token"];

    EXPECT_FALSE(_manager->request("AirPlay", "Second", "", "", "other-token"));
    EXPECT_TRUE(log_contains("Approval request rejected accepting=True pending=True protocol=AirPlay device=Second"));
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout) << "the first request is not disturbed";
    EXPECT_EQ(Json::parse(_manager->pending_json().value_or("{}"))["token"], token);

    EXPECT_TRUE(_manager->respond(token, true));
    ASSERT_TRUE(ready(first));
    EXPECT_TRUE(first.get());
    const Json next = page->next();
    EXPECT_EQ(next["kind"], "approval-cleared") << "the refused request sent nothing to the page";
    EXPECT_EQ(next["token"], token);
}

TEST_F(ApprovalTest, PausingEndsTheWaitRefusesWhilePausedAndResumingPromptsAgain) {
    auto page = connect_page();
    auto waiting = start_request("Android", "Tab");
    const std::string token = page->next()["token"];

    _manager->set_accepting(false);
    ASSERT_TRUE(ready(waiting));
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(_manager->accepting());
    const Json cleared = page->next();
    EXPECT_EQ(cleared["kind"], "approval-cleared");
    EXPECT_EQ(cleared["token"], token);
    EXPECT_EQ(cleared["allowed"], false);
    EXPECT_TRUE(log_contains("Approval completed protocol=Android device=Tab allowed=False timeout=False"));

    EXPECT_FALSE(_manager->request("Android", "Paused"));
    EXPECT_TRUE(log_contains("Approval request rejected accepting=False pending=False protocol=Android device=Paused"));

    _manager->set_accepting(true);
    EXPECT_TRUE(_manager->accepting());
    auto resumed = start_request("Android", "Resumed");
    const Json prompt = page->next();
    EXPECT_EQ(prompt["kind"], "approval-request") << "the paused request sent nothing to the page";
    EXPECT_EQ(prompt["deviceName"], "Resumed");
    EXPECT_TRUE(_manager->respond(prompt["token"].get<std::string>(), true));
    ASSERT_TRUE(ready(resumed));
    EXPECT_TRUE(resumed.get());
}

TEST_F(ApprovalTest, OnlyTheExactAsciiTokenDecides) {
    auto result = start_request("Android", "Tab");
    const std::string token = wait_for_pending_token();
    ASSERT_EQ(token.size(), 16u);
    std::string last_differs = token;
    last_differs.back() = last_differs.back() == '0' ? '1' : '0';
    std::string non_ascii = token;
    non_ascii.replace(0, 2, "\xC3\xA9");  // same byte length, one non-ASCII character

    for (const std::string& wrong : {last_differs, non_ascii, token.substr(0, 15), token + "0", std::string()})
        EXPECT_FALSE(_manager->respond(wrong, true)) << wrong;
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "a wrong token changes nothing";
    EXPECT_TRUE(_manager->pending_json());

    EXPECT_TRUE(_manager->respond(token, true));
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get());
}

TEST_F(ApprovalTest, CallerTokenOutsideAsciiNeverMatches) {
    const std::string token = "t\xC3\xB6ken";
    auto result = start_request("AirPlay", "iPad", "", "", token);
    EXPECT_EQ(wait_for_pending_token(), token);
    EXPECT_FALSE(_manager->respond(token, true));
    _manager->shutdown();
    ASSERT_TRUE(ready(result));
    EXPECT_FALSE(result.get());
}

TEST_F(ApprovalTest, GeneratedTokensAreSixteenLowercaseHexDigitsAndNewEachTime) {
    std::vector<std::string> tokens;
    for (int i = 0; i < 3; ++i) {
        auto result = start_request("Android", "Tab");
        tokens.push_back(wait_for_pending_token());
        EXPECT_TRUE(_manager->respond(tokens.back(), false));
        ASSERT_TRUE(ready(result));
    }
    for (const auto& token : tokens) {
        EXPECT_EQ(token.size(), 16u) << token;
        EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            << token;
    }
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_NE(tokens[1], tokens[2]);
    EXPECT_NE(tokens[0], tokens[2]);
}

TEST_F(ApprovalTest, TimeOutRefusesLogsAndStillClearsThePage) {
    use_wait_timeout(300ms);
    auto page = connect_page();
    auto result = start_request("Android", "Slow");
    const std::string token = page->next()["token"];

    ASSERT_TRUE(ready(result));
    EXPECT_FALSE(result.get());
    const Json cleared = page->next();
    EXPECT_EQ(cleared["kind"], "approval-cleared");
    EXPECT_EQ(cleared["token"], token);
    EXPECT_EQ(cleared["allowed"], false);
    EXPECT_TRUE(log_contains("Approval completed protocol=Android device=Slow allowed=False timeout=True"));
    EXPECT_FALSE(_manager->respond(token, true));
}

// How a source's request ends decides whether the same source is prompted again at once.
struct SourceEndCase {
    const char* name;
    void (*end)(ConnectionApprovalManager& manager, const std::string& token);
    bool prompted_again;
};
std::ostream& operator<<(std::ostream& out, const SourceEndCase& c) { return out << c.name; }

class SourceAfterItsRequest : public ApprovalTest, public ::testing::WithParamInterface<SourceEndCase> {};

TEST_P(SourceAfterItsRequest, IsRefusedForAWhileOnlyWhenTheUserRefusedIt) {
    const SourceEndCase& c = GetParam();
    use_wait_timeout(300ms);
    auto first = start_request("Android", "Intruder", "", "192.168.1.66");
    c.end(*_manager, wait_for_pending_token());
    ASSERT_TRUE(ready(first));
    _manager->set_accepting(true);

    auto again = start_request("Android", "Intruder", "", "192.168.1.66");
    if (c.prompted_again) {
        EXPECT_TRUE(_manager->respond(wait_for_pending_token(), true));
        ASSERT_TRUE(ready(again));
        EXPECT_TRUE(again.get());
        return;
    }
    ASSERT_TRUE(ready(again));
    EXPECT_FALSE(again.get());
    EXPECT_FALSE(_manager->pending_json()) << "refused without a prompt";
    EXPECT_TRUE(log_contains("Approval request rejected refused_recently=True protocol=Android device=Intruder"));
    // Another source is still put to the user.
    auto other = start_request("Android", "Tablet", "", "192.168.1.20");
    EXPECT_TRUE(_manager->respond(wait_for_pending_token(), true));
    ASSERT_TRUE(ready(other));
    EXPECT_TRUE(other.get());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SourceAfterItsRequest,
    ::testing::Values(
        SourceEndCase{"refused", [](ConnectionApprovalManager& m, const std::string& t) { m.respond(t, false); }, false},
        SourceEndCase{"unanswered", [](ConnectionApprovalManager&, const std::string&) {}, true},
        SourceEndCase{"allowed", [](ConnectionApprovalManager& m, const std::string& t) { m.respond(t, true); }, true},
        SourceEndCase{"paused", [](ConnectionApprovalManager& m, const std::string&) { m.set_accepting(false); }, true},
        SourceEndCase{"shut_down", [](ConnectionApprovalManager& m, const std::string&) { m.shutdown(); }, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the waiting line ----

// Requests from several sources while one is prompted: each waits its turn, sources that never had
// one first, and the page hears how many wait.
TEST_F(ApprovalTest, WaitingLineServesEverySourceInTurnNewOnesFirst) {
    auto page = connect_page();
    auto a = start_request("Android", "A", "", "192.168.1.66");
    EXPECT_EQ(page->next()["deviceName"], "A");
    auto b = start_request("Android", "B", "", "192.168.1.20");
    EXPECT_EQ(page->next(), (Json{{"kind", "approval-queue"}, {"waiting", 1}}));
    auto c = start_request("Android", "C", "", "192.168.1.30");
    EXPECT_EQ(page->next(), (Json{{"kind", "approval-queue"}, {"waiting", 2}}));
    EXPECT_EQ(Json::parse(_manager->pending_json().value_or("{}"))["waiting"], 2);
    EXPECT_EQ(b.wait_for(0s), std::future_status::timeout) << "waits in line, not refused";

    // Each answer hands the prompt to the next in line.
    struct Turn {
        std::shared_future<bool>* result;
        bool allow;
        const char* next;  // device prompted next; empty: none
        int waiting;       // behind it
    };
    auto b_again = std::shared_future<bool>();
    std::vector<Turn> turns = {{&a, false, "B", 1}, {&b, true, "C", 0}};
    for (const Turn& turn : turns) {
        EXPECT_TRUE(_manager->respond(wait_for_pending_token(), turn.allow));
        ASSERT_TRUE(ready(*turn.result));
        EXPECT_EQ(turn.result->get(), turn.allow);
        Json prompt = page->next();
        while (prompt["kind"] != "approval-request") prompt = page->next();
        EXPECT_EQ(prompt["deviceName"], turn.next);
        EXPECT_EQ(prompt["waiting"], turn.waiting) << turn.next;
    }
    // B's address just had its turn: D, new, goes ahead of another device there. A was refused by
    // the user: barred.
    b_again = start_request("Android", "B2", "", "192.168.1.20");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 1; }));
    auto d = start_request("Android", "D", "", "192.168.1.40");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 2; }));
    EXPECT_FALSE(_manager->request("Android", "A", "", "192.168.1.66"));
    EXPECT_TRUE(log_contains("Approval request rejected refused_recently=True protocol=Android device=A address=192.168.1.66"));
    std::vector<std::string> order;
    for (auto* result : {&c, &d, &b_again}) {
        const auto pending = Json::parse(_manager->pending_json().value_or("{}"));
        order.push_back(pending.value("deviceName", ""));
        EXPECT_TRUE(_manager->respond(pending.value("token", ""), true));
        ASSERT_TRUE(ready(*result));
        EXPECT_TRUE(testing::poll_until([&] { return _manager->pending_json().has_value() || result == &b_again; }));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"C", "D", "B2"}));
}

TEST_F(ApprovalTest, ANewerRequestOfASourceTakesTheOlderOnesPlaceInLine) {
    auto a = start_request("Android", "A", "", "192.168.1.66");
    const std::string token = wait_for_pending_token();
    auto b = start_request("Android", "B old", "", "192.168.1.20");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 1; }));
    auto c = start_request("Android", "C", "", "192.168.1.30");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 2; }));
    auto b_new = start_request("Android", "B new", "", "192.168.1.20");
    ASSERT_TRUE(ready(b));
    EXPECT_FALSE(b.get()) << "the older request of the source is refused";
    EXPECT_EQ(Json::parse(_manager->pending_json().value_or("{}"))["waiting"], 2);
    // C asks as often as B, so that only their places decide.
    auto c_new = start_request("Android", "C new", "", "192.168.1.30");
    ASSERT_TRUE(ready(c));

    EXPECT_TRUE(_manager->respond(token, true));
    ASSERT_TRUE(ready(a));
    EXPECT_TRUE(testing::poll_until([&] {
        return Json::parse(_manager->pending_json().value_or("{}")).value("deviceName", "") == "B new";
    })) << "in the older one's place, ahead of C";
}

// A sender that gives up while it waits in line is taken out at once; when it asks again it is
// put back where it stood.
TEST_F(ApprovalTest, ASenderThatLeftTheLineGetsItsPlaceBack) {
    auto a = start_request("Android", "A", "", "192.168.1.66");
    const std::string token = wait_for_pending_token();
    std::atomic<bool> gone{false};
    auto b = std::async(std::launch::async, [&] {
        return _manager->request("Android", "B", "", "192.168.1.20", "", nullptr, [&] { return gone.load(); });
    });
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 1; }));
    auto c = start_request("Android", "C", "", "192.168.1.30");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 2; }));
    auto c_again = start_request("Android", "C", "", "192.168.1.30");  // asks as often as B will
    ASSERT_TRUE(ready(c));
    gone = true;
    ASSERT_EQ(b.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_FALSE(b.get());
    EXPECT_EQ(Json::parse(_manager->pending_json().value_or("{}"))["waiting"], 1);

    auto b_back = start_request("Android", "B", "", "192.168.1.20");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 2; }));
    EXPECT_TRUE(_manager->respond(token, false));
    EXPECT_TRUE(testing::poll_until([&] {
        return Json::parse(_manager->pending_json().value_or("{}")).value("deviceName", "") == "B";
    })) << "B stood before C";
}

struct TurnOutCase {
    const char* name;
    void (*turn_out)(ConnectionApprovalManager& manager);
};

class WholeLine : public ApprovalTest, public ::testing::WithParamInterface<TurnOutCase> {};

TEST_P(WholeLine, IsRefusedWithThePrompt) {
    auto page = connect_page();
    std::vector<std::shared_future<bool>> results;
    for (int i = 0; i < 4; ++i)
        results.push_back(start_request("Android", "Tab " + std::to_string(i), "", "192.168.1." + std::to_string(10 + i)));
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 3; }));
    GetParam().turn_out(*_manager);
    for (auto& result : results) {
        ASSERT_TRUE(ready(result));
        EXPECT_FALSE(result.get());
    }
    EXPECT_FALSE(_manager->pending_json()) << "nobody was prompted after it";
    // Until the prompt is cleared and the page told the line is empty: one prompt in all.
    int prompts = 0;
    bool cleared = false;
    bool empty_line = false;
    while (!cleared || !empty_line) {
        const Json message = page->next();
        if (message.empty()) break;  // nothing came: next() has failed the test
        prompts += message["kind"] == "approval-request";
        cleared = cleared || message["kind"] == "approval-cleared";
        empty_line = empty_line || message == Json{{"kind", "approval-queue"}, {"waiting", 0}};
    }
    EXPECT_EQ(prompts, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WholeLine,
    ::testing::Values(TurnOutCase{"paused", [](ConnectionApprovalManager& m) { m.set_accepting(false); }},
                      TurnOutCase{"shut_down", [](ConnectionApprovalManager& m) { m.shutdown(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// The names of the next `count` prompts, each allowed as soon as it shows.
std::vector<std::string> allow_next(ConnectionApprovalManager& manager, std::size_t count) {
    std::vector<std::string> order;
    std::string answered;
    while (order.size() < count) {
        Json pending;
        if (!testing::poll_until([&] {
                pending = Json::parse(manager.pending_json().value_or("{}"));
                return pending.contains("token") && pending["token"] != answered;
            }))
            break;
        answered = pending["token"].get<std::string>();
        if (manager.respond(answered, true)) order.push_back(pending.value("deviceName", ""));
    }
    return order;
}

// A full line takes the newcomer: the newest of the /24 holding most of the line is refused,
// counted as waiting, and its next request stands where it stood.
TEST_F(ApprovalTest, AFullLineMakesRoomWithTheNewestOfTheBusiestNetworkWhoKeepsItsPlace) {
    use_wait_timeout(60s);
    auto first = start_request("Android", "First", "", "10.0.0.1");
    wait_for_pending_token();
    const std::size_t crowd = APPROVAL_LINE_LIMIT - 4;
    const auto waiting_is = [this](std::size_t count) {
        return testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == count; });
    };
    std::vector<std::shared_future<bool>> line;
    for (std::size_t i = 0; i < crowd; ++i) {
        line.push_back(start_request("Android", "Crowd " + std::to_string(i), "", "10.0.1." + std::to_string(i)));
        ASSERT_TRUE(waiting_is(i + 1));  // one at a time: their order is their arrival
    }
    // The others ask twice (the second request standing for the first), as the one refused for
    // the full line will: among sources that asked as often, places decide.
    for (int i = 0; i < 4; ++i) {
        const std::string address = "10.0.2." + std::to_string(i);
        auto once = start_request("Android", "Other " + std::to_string(i), "", address);
        ASSERT_TRUE(waiting_is(crowd + 1 + static_cast<std::size_t>(i)));
        line.push_back(start_request("Android", "Other " + std::to_string(i), "", address));
        ASSERT_TRUE(ready(once));
    }

    auto newcomer = start_request("Android", "New", "", "10.0.3.1");
    const auto& newest = line[crowd - 1];
    ASSERT_TRUE(ready(newest));
    EXPECT_FALSE(newest.get()) << "the newest of 10.0.1.x made room";
    EXPECT_TRUE(log_contains("Approval request rejected line_full=True protocol=Android device=Crowd " +
                             std::to_string(crowd - 1) + " address=10.0.1." + std::to_string(crowd - 1)));
    EXPECT_TRUE(waiting_is(APPROVAL_LINE_LIMIT + 1)) << "the refused one still counts as waiting";
    EXPECT_EQ(newcomer.wait_for(0s), std::future_status::timeout);

    auto back = start_request("Android", "Crowd back", "", "10.0.1." + std::to_string(crowd - 1));
    ASSERT_TRUE(ready(line[crowd - 2])) << "the next newest of 10.0.1.x made room for it";
    EXPECT_TRUE(waiting_is(APPROVAL_LINE_LIMIT + 1));

    const auto order = allow_next(*_manager, APPROVAL_LINE_LIMIT + 1);
    const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
    EXPECT_LT(at("Crowd back"), at("Other 0")) << "in its old place, before those who came after it";
    EXPECT_LT(at("New"), at("Crowd back")) << "it asked once";
    EXPECT_EQ(at("Crowd " + std::to_string(crowd - 2)), static_cast<std::ptrdiff_t>(order.size())) << "refused, not served";
}

// A device the user allowed before goes ahead of everyone in line, barred by nobody's refusal
// of another device at its address.
TEST_F(ApprovalTest, ADeviceAllowedBeforeGoesFirst) {
    auto earlier = start_request("Android", "Known Pad", "", "192.168.1.20");
    EXPECT_TRUE(_manager->respond(wait_for_pending_token(), true));
    ASSERT_TRUE(ready(earlier));
    auto forged = start_request("Android", "Forged", "", "192.168.1.20");
    EXPECT_TRUE(_manager->respond(wait_for_pending_token(), false));
    ASSERT_TRUE(ready(forged));

    auto prompted = start_request("Android", "X", "", "192.168.1.66");
    wait_for_pending_token();
    auto b = start_request("Android", "B", "", "192.168.1.30");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 1; }));
    auto c = start_request("Android", "C", "", "192.168.1.40");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 2; }));
    auto known = start_request("Android", "Known Pad", "", "192.168.1.20");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 3; }));
    EXPECT_EQ(allow_next(*_manager, 4), (std::vector<std::string>{"X", "Known Pad", "B", "C"}));
    EXPECT_FALSE(_manager->request("Android", "Forged", "", "192.168.1.20")) << "the refused device is still barred";
}

// A newer request from the address being prompted takes the prompt's place once the prompt has
// shown for a while (the prompt shows the newer device, ahead of the line); nobody is barred by
// it, so the real sender's next hello does the same to a forged one.
TEST_F(ApprovalTest, ANewerRequestOfThePromptedAddressTakesThePromptAfterAWhile) {
    constexpr auto HOLD = 1s;
    use_wait_timeout(APPROVAL_TIMEOUT, HOLD);
    const auto prompted = [this] { return Json::parse(_manager->pending_json().value_or("{}")).value("deviceName", ""); };
    auto real = start_request("Android", "Real Pad", "", "192.168.1.20");
    wait_for_pending_token();
    auto other = start_request("Android", "Other", "", "192.168.1.30");
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 1; }));

    auto forged = start_request("Android", "Forged", "", "192.168.1.20");
    EXPECT_TRUE(testing::poll_until([&] {
        return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 2 && prompted() == "Real Pad";
    })) << "a prompt just shown stays a while, the newer request in line";
    ASSERT_TRUE(ready(real));
    EXPECT_FALSE(real.get());
    EXPECT_TRUE(testing::poll_until([&] { return prompted() == "Forged"; })) << "ahead of Other";

    auto real_again = start_request("Android", "Real Pad", "", "192.168.1.20");
    ASSERT_TRUE(ready(forged));
    EXPECT_FALSE(forged.get());
    EXPECT_EQ(allow_next(*_manager, 2), (std::vector<std::string>{"Real Pad", "Other"}));
    ASSERT_TRUE(ready(real_again));
    EXPECT_TRUE(real_again.get());
    EXPECT_TRUE(log_contains("Approval completed protocol=Android device=Real Pad allowed=False timeout=False"));
}

// An AirPlay set-up from 192.168.1.50 as its supervisor asks for it.
ApprovalRequest ipad_request(const std::string& device_id, const std::string& token) {
    ApprovalRequest ask;
    ask.protocol = "AirPlay";
    ask.device_name = "iPad";
    ask.model = "iPad13,4";
    ask.address = "192.168.1.50";
    ask.device_id = device_id;
    ask.token = token;
    return ask;
}

// AirPlay set-ups with the peer's address wait in the same line, told apart by their device id.
TEST_F(ApprovalTest, AirPlayRequestsWithAnAddressWaitInLineByDeviceId) {
    auto android = start_request("Android", "Tab", "", "192.168.1.30");
    const std::string token = wait_for_pending_token();
    auto ipad = std::async(std::launch::async, [this] {
        return _manager->request(ipad_request("AA:BB", "server-token"));
    });
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}"))["waiting"] == 1; }));
    EXPECT_TRUE(_manager->respond(token, true));
    EXPECT_TRUE(testing::poll_until([&] { return Json::parse(_manager->pending_json().value_or("{}")).value("token", "") == "server-token"; }));
    EXPECT_TRUE(_manager->respond("server-token", false));
    ASSERT_EQ(ipad.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_FALSE(ipad.get());
    // Barred is that device: another iPad behind the same address (a NAT, a forger) is still asked.
    EXPECT_FALSE(_manager->request(ipad_request("AA:BB", "t2")));
    auto second = std::async(std::launch::async, [this] {
        return _manager->request(ipad_request("CC:DD", "t3"));
    });
    EXPECT_TRUE(_manager->respond(wait_for_pending_token(), true));
    ASSERT_EQ(second.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(second.get());
}

TEST_F(ApprovalTest, AbandonedRequestEndsAtOnceAsRefusedWithoutHoldingTheSourceBack) {
    Event abandon;
    auto waiting = std::async(std::launch::async, [&] {
        return _manager->request("Android", "Tab", "", "192.168.1.20", "", &abandon);
    });
    wait_for_pending_token();
    abandon.set();
    ASSERT_EQ(waiting.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_TRUE(log_contains("Approval completed protocol=Android device=Tab allowed=False timeout=False"));
    auto again = start_request("Android", "Tab", "", "192.168.1.20");
    EXPECT_TRUE(_manager->respond(wait_for_pending_token(), true));
    ASSERT_TRUE(ready(again));
    EXPECT_TRUE(again.get());
}

TEST_F(ApprovalTest, LongTextsAreCutToSixtyFourCodePointsButTheRejectionLogShowsTheWholeName) {
    auto page = connect_page();
    const std::string long_name = repeat("设", 70);
    const std::string cut_name = repeat("设", 64);
    auto result = start_request("Android", long_name, repeat("m", 70), repeat("a", 70));
    const Json prompt = page->next();
    EXPECT_EQ(prompt["deviceName"], cut_name);
    EXPECT_EQ(prompt["model"], repeat("m", 64));
    EXPECT_EQ(prompt["address"], repeat("a", 64));
    EXPECT_TRUE(log_contains("Waiting for user approval protocol=Android device=" + cut_name + " model="));

    EXPECT_FALSE(_manager->request("Android", long_name));
    EXPECT_TRUE(log_contains("pending=True protocol=Android device=" + long_name + "\r\n"));

    EXPECT_TRUE(_manager->respond(prompt["token"].get<std::string>(), false));
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(log_contains("Approval completed protocol=Android device=" + cut_name + " allowed=False"));
}

TEST_F(ApprovalTest, EmptyDeviceNameIsShownAsUnknownDevice) {
    auto page = connect_page();
    auto result = start_request("Android", "");
    EXPECT_EQ(page->next()["deviceName"], "未知设备");
}

TEST_F(ApprovalTest, ShutdownRefusesTheWaitingRequestAndDoesNothingWhenIdle) {
    auto page = connect_page();
    _manager->shutdown();  // nothing waits: no message, no change
    EXPECT_TRUE(_manager->accepting());

    auto result = start_request("Android", "Tab");
    const Json prompt = page->next();
    EXPECT_EQ(prompt["kind"], "approval-request");
    _manager->shutdown();
    ASSERT_TRUE(ready(result));
    EXPECT_FALSE(result.get());
    const Json cleared = page->next();
    EXPECT_EQ(cleared["kind"], "approval-cleared");
    EXPECT_EQ(cleared["allowed"], false);
    EXPECT_FALSE(_manager->respond(prompt["token"].get<std::string>(), true));
    EXPECT_TRUE(_manager->accepting()) << "shutdown leaves the accepting flag alone";
}

TEST_F(ApprovalTest, ConcurrentShutdownsEndTheRequestOnce) {
    auto page = connect_page();
    auto result = start_request("Android", "Tab");
    const std::string token = page->next()["token"];

    std::atomic<bool> go{false};
    auto stop = [&] {
        while (!go.load()) std::this_thread::yield();
        _manager->shutdown();
    };
    std::thread first(stop);
    std::thread second(stop);
    go = true;
    first.join();
    second.join();

    ASSERT_TRUE(ready(result));
    EXPECT_FALSE(result.get());
    const Json cleared = page->next();
    EXPECT_EQ(cleared["kind"], "approval-cleared");
    EXPECT_EQ(cleared["token"], token);
    // The next message is the next prompt: no second approval-cleared was sent.
    auto next = start_request("Android", "Next");
    EXPECT_EQ(page->next()["kind"], "approval-request");
}

TEST_F(ApprovalTest, PageConnectingWhileARequestWaitsGetsStatusThenThePrompt) {
    auto result = start_request("AirPlay", "iPad", "iPad8,1", "", "late-page-token");
    wait_for_pending_token();

    Page page(_hub);
    EXPECT_EQ(page.next()["kind"], "status");
    const std::string prompt = page.next_text();
    EXPECT_EQ(prompt, _manager->pending_json());
    EXPECT_EQ(Json::parse(prompt)["timeoutSeconds"], 30);

    EXPECT_TRUE(_manager->respond("late-page-token", true));
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get());
}

TEST_F(ApprovalTest, NotificationHookSeesTheRequestAndItsFailureIsLoggedWithoutStoppingIt) {
    std::mutex seen_lock;  // guards seen
    std::vector<std::string> seen;
    _manager->set_notification_handler([&](const PendingApproval& pending) {
        std::lock_guard guard(seen_lock);
        seen.push_back(pending.protocol + "|" + pending.device_name + "|" + pending.model + "|" + pending.token);
    });
    auto shown = start_request("AirPlay", "iPad", "iPad13,4", "", "hook-token");
    wait_for_pending_token();
    // The request is visible a moment before its hook runs.
    ASSERT_TRUE(testing::poll_until([&] {
        std::lock_guard guard(seen_lock);
        return !seen.empty();
    }));
    {
        std::lock_guard guard(seen_lock);
        EXPECT_EQ(seen, std::vector<std::string>{"AirPlay|iPad|iPad13,4|hook-token"});
    }
    // Replacing the hook while a request waits is safe; the new hook serves the next request.
    _manager->set_notification_handler([](const PendingApproval&) {
        throw OsError(std::make_error_code(std::errc::io_error), "balloon failed");
    });
    EXPECT_TRUE(_manager->respond("hook-token", true));
    ASSERT_TRUE(ready(shown));

    auto failing = start_request("Android", "Tab");
    const std::string token = wait_for_pending_token();
    EXPECT_TRUE(log_contains("Unable to show connection notification\r\nOSError: balloon failed"));
    EXPECT_NE(_log.text().find(" ERROR "), std::string::npos);
    EXPECT_TRUE(_manager->respond(token, true)) << "the request goes on after the hook failed";
    ASSERT_TRUE(ready(failing));
    EXPECT_TRUE(failing.get());
}

TEST_F(ApprovalTest, HookFaultOtherThanARuntimeErrorPassesThroughButFreesTheSlot) {
    auto page = connect_page();
    _manager->set_notification_handler([](const PendingApproval&) { throw std::logic_error("tray bug"); });
    EXPECT_THROW(_manager->request("Android", "Tab", "", "", "fault-token"), std::logic_error);
    EXPECT_EQ(page->next()["kind"], "approval-request");
    const Json cleared = page->next();
    EXPECT_EQ(cleared["kind"], "approval-cleared");
    EXPECT_EQ(cleared["token"], "fault-token");
    EXPECT_EQ(cleared["allowed"], false);

    _manager->set_notification_handler(nullptr);
    auto next = start_request("Android", "Tab");
    EXPECT_FALSE(wait_for_pending_token().empty()) << "the slot was freed";
}

// Window operations run through run_safely: a failing restore still lets show run.
class FakeWindow : public platform::WindowHost {
public:
    void show() override { record("show"); }
    void hide() override { record("hide"); }
    void restore() override {
        record("restore");
        throw std::runtime_error("the window is gone");
    }
    void toggle_fullscreen() override {}
    void destroy() override {}
    void request_close() override {}
    void set_urgent(bool) override {}
    bool is_visible() const override { return true; }
    void run() override {}

    std::vector<std::string> calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }
    void forget_calls() {
        std::lock_guard guard(_lock);
        _calls.clear();
    }

private:
    void record(const std::string& call) {
        std::lock_guard guard(_lock);
        _calls.push_back(call);
    }
    mutable std::mutex _lock;  // guards _calls
    std::vector<std::string> _calls;
};

TEST_F(ApprovalTest, WaitingRequestRestoresThenShowsTheWindow) {
    static FakeWindow window;  // a handle is written once and must outlive every reader
    _window.publish(&window);
    window.forget_calls();
    auto result = start_request("Android", "Tab");
    const std::string token = wait_for_pending_token();
    EXPECT_TRUE(testing::poll_until([] { return window.calls().size() >= 2; }));
    EXPECT_EQ(window.calls(), (std::vector<std::string>{"restore", "show"}));
    EXPECT_TRUE(_manager->respond(token, true));
    ASSERT_TRUE(ready(result));
    EXPECT_TRUE(result.get());

    _manager->set_accepting(false);
    EXPECT_FALSE(_manager->request("Android", "Refused"));
    EXPECT_EQ(window.calls().size(), 2u) << "a refused request does not raise the window";
}

}  // namespace
}  // namespace vistrel
