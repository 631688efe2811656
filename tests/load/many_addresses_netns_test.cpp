// One host on the LAN with many addresses against the receiver on its real ports, inside a
// network namespace of its own: connections that fill the total, hellos that take turns at the
// prompt, forged discovery askers, floods meant to wipe the log, and page connections by the
// dozen. The crowd's addresses are loopback addresses (127.0.x.y), the real sender speaks from the
// namespace's link address. Every case has a fixed count and ends by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/json_text.hpp"
#include "platform/process.hpp"
#include "crowd_support.hpp"
#include "live_receiver.hpp"
#include "load_support.hpp"
#include "receiver/udp_asker.hpp"

using namespace vistrel;
using namespace vistrel::testing;

namespace {

// ---- the total of connections without a session ----------------------------------------------

using CrowdedConnections = LiveReceiver;

// 32 addresses hold 4 trickling connections each, the whole total, and keep opening more; the
// real sender's hello still reaches the prompt (here: the allowing user).
TEST_F(CrowdedConnections, ARealSenderIsPromptedWhileManyAddressesFillTheTotal) {
    constexpr int ADDRESSES = 32;
    constexpr int EACH = 4;
    std::vector<std::unique_ptr<RawSender>> crowd;
    for (int i = 0; i < ADDRESSES * EACH; ++i) {
        crowd.push_back(std::make_unique<RawSender>(receiver->video_port(), "127.0.0.1", crowd_address(1, i % ADDRESSES)));
        crowd.back()->send(" ");
        std::this_thread::sleep_for(2ms);
    }
    std::mutex more_lock;
    std::vector<std::unique_ptr<RawSender>> more;  // 13 a second, as the first ones would time out
    Repeater keep_coming(40, [&](int i) {
        auto sender = std::make_unique<RawSender>(receiver->video_port(), "127.0.0.1", crowd_address(1, i % ADDRESSES));
        sender->send(" ");
        std::lock_guard guard(more_lock);
        more.push_back(std::move(sender));
        std::this_thread::sleep_for(75ms);
    });
    std::this_thread::sleep_for(500ms);

    const std::string reply = reply_to_hello_from("Real Pad", NAMESPACE_ADDRESS);
    keep_coming.stop();
    EXPECT_TRUE(reply.starts_with(protocol::READY_PREFIX)) << "the real sender got: '" << reply << "'";
    EXPECT_EQ(prompts.load(), 1);

    std::size_t closed = 0;
    for (auto& sender : crowd) closed += sender->closed_without_data(20ms) ? 1 : 0;
    EXPECT_GE(closed, 1u) << "the crowd's oldest connections made room\n" << logs.text();
    EXPECT_TRUE(logs.contains("Connection without a session closed to make room from=127.0.1.")) << logs.text();
    EXPECT_LE(occurrences(logs.text(), "Connection without a session closed to make room from="), 5u) << "summarised";
}

// 219 addresses hold one trickling connection each, reopened at 1,000 connects a second; every
// address holds as many as the next, so the tie decides who makes room. The real sender (the
// simulator, from an address that sorts before the crowd's) is never the one closed.
TEST_F(CrowdedConnections, OnATieTheOldestConnectionMakesRoomNotTheFirstAddress) {
    constexpr int ADDRESSES = 219;
    constexpr int TRIES = 25;
    // Two threads, each about 500 connects a second for 40 s at most, each with its own addresses.
    std::array<std::vector<std::unique_ptr<RawSender>>, 2> crowd;
    for (auto& half : crowd) half.resize(ADDRESSES / 2 + 1);
    std::vector<std::unique_ptr<Repeater>> reopening;
    for (int half = 0; half < 2; ++half) {
        reopening.push_back(std::make_unique<Repeater>(20'000, [&, half](int i) {
            const int slot = i % (half == 0 ? ADDRESSES / 2 + 1 : ADDRESSES / 2);
            try {
                auto connection = std::make_unique<RawSender>(receiver->video_port(), "127.0.0.1",
                                                              crowd_address(5, 2 * slot + half));
                connection->send(" ");
                crowd[static_cast<std::size_t>(half)][static_cast<std::size_t>(slot)] = std::move(connection);
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(1ms);
        }));
    }
    std::this_thread::sleep_for(500ms);

    platform::ProcessOptions merged;
    merged.merge_error_output = true;
    std::vector<std::string> replies;
    for (int attempt = 0; attempt < TRIES; ++attempt) {
        const auto run = platform::run_tool(
            VISTREL_SENDER, {"--host", "127.0.0.1", "--print-reply-only", "--device-name", "Real Pad"}, merged, 30s);
        if (run.output.find("reply: VISTREL/2 READY") != std::string::npos) replies.push_back("READY");
        else if (run.output.find("reply: none") != std::string::npos) replies.push_back("closed");
        else replies.push_back(run.output);
    }
    reopening.clear();
    EXPECT_EQ(replies, std::vector<std::string>(TRIES, "READY"));
    EXPECT_TRUE(logs.contains("Connection without a session closed to make room from=127.0.5.")) << "the crowd was full";
}

// ---- the prompt that a crowd takes turns at -----------------------------------------------------

struct CrowdCase {
    const char* name;
    std::optional<std::chrono::milliseconds> refuse_after;  // the user refuses unknown devices after this
    std::chrono::milliseconds prompt_wait;                   // how long a prompt waits for the user
};

class CrowdedApproval : public LiveReceiver, public ::testing::WithParamInterface<CrowdCase> {
protected:
    CrowdedApproval() {
        allow = false;
        approval_wait = GetParam().prompt_wait;
    }
};

// 20 addresses say hello again and again, each as soon as it has its reply; the real sender says
// hello once and waits for its reply, as the protocol asks, and it comes: READY.
TEST_P(CrowdedApproval, TheRealSendersOneHelloReachesThePromptInTurn) {
    constexpr int ADDRESSES = 20;
    std::vector<std::unique_ptr<Repeater>> crowd;
    for (int a = 0; a < ADDRESSES; ++a) {
        crowd.push_back(std::make_unique<Repeater>(400, [this, a](int) {
            try {
                RawSender sender(receiver->video_port(), "127.0.0.1", crowd_address(2, a));
                sender.send(hello("Crowd " + std::to_string(a)));
                sender.read_line(40s);
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(200ms);
        }));
    }
    UserAtThePc user_at_the_pc(*approval, "Real Pad", GetParam().refuse_after);
    std::this_thread::sleep_for(2s);

    RawSender real(receiver->video_port(), NAMESPACE_ADDRESS);
    real.send(hello("Real Pad"));
    const std::string reply = real.read_line(90s);
    // The crowd ends: whoever still waits is told DENIED at once.
    for (auto& member : crowd) member->request_stop();
    approval->set_accepting(false);
    crowd.clear();
    EXPECT_TRUE(reply.starts_with(protocol::READY_PREFIX)) << "the real sender got: '" << reply << "'";
    EXPECT_GT(user_at_the_pc.longest_line(), 0u) << "the prompt showed how many wait";
}

INSTANTIATE_TEST_SUITE_P(
    Users, CrowdedApproval,
    ::testing::Values(CrowdCase{"RefusingEveryUnknownDevice", 500ms, APPROVAL_TIMEOUT},
                      CrowdCase{"AnsweringNobody", std::nullopt, 1s}),
    [](const auto& info) { return std::string(info.param.name); });

class UnansweredPrompt : public LiveReceiver {
protected:
    UnansweredPrompt() {
        allow = false;
        approval_wait = 1s;
    }
};

// Nobody answers the prompt: the sender is told DENIED, and its next hello is put to the user
// again, not refused for its address.
TEST_F(UnansweredPrompt, DoesNotBarTheSendersAddress) {
    EXPECT_EQ(reply_to_hello_from("Real Pad", NAMESPACE_ADDRESS), protocol::DENIED_LINE);
    EXPECT_TRUE(logs.contains("Approval completed protocol=Android device=Real Pad allowed=False timeout=True"));
    allow = true;
    EXPECT_TRUE(reply_to_hello_from("Real Pad", NAMESPACE_ADDRESS).starts_with(protocol::READY_PREFIX));
    EXPECT_EQ(prompts.load(), 2);
}

// ---- a crowd that would outlast the line --------------------------------------------------------

// The reply line the sender simulator met from `host`, "READY" for a READY line.
std::string simulator_reply(const std::string& host, std::chrono::seconds reply_timeout) {
    platform::ProcessOptions merged;
    merged.merge_error_output = true;
    const auto run = platform::run_tool(VISTREL_SENDER,
                                        {"--host", host, "--print-reply-only", "--device-name", "Real Pad",
                                         "--reply-timeout", std::to_string(reply_timeout.count())},
                                        merged, reply_timeout + 20s);
    if (run.output.find("reply: VISTREL/2 READY") != std::string::npos) return "READY";
    const auto reply = run.output.rfind("reply: ");
    return reply == std::string::npos ? run.output : run.output.substr(reply, run.output.find('\n', reply) - reply);
}

class CrowdedLine : public LiveReceiver {
protected:
    CrowdedLine() { allow = false; }
};

// 200 addresses say hello, 50 a second in all, each under a new name every time; the user refuses
// every unknown device within a second. A sender that streamed before gets through at once, a
// first-time sender within its minute, and then at once too; the prompt counts the refused
// crowd whose places are kept.
TEST_F(CrowdedLine, NoCrowdOutlastsTheLine) {
    constexpr int ADDRESSES = 200;
    UserAtThePc user_at_the_pc(*approval, "Real Pad", 1s);
    ASSERT_EQ(simulator_reply(NAMESPACE_ADDRESS, 40s), "READY") << "the sender's session before the crowd";

    std::vector<std::unique_ptr<RawSender>> crowd(ADDRESSES);
    Repeater hellos(50 * 150, [&](int i) {  // 150 s at most
        const int n = i % ADDRESSES;
        try {
            auto sender = std::make_unique<RawSender>(receiver->video_port(), "127.0.0.1", crowd_address(7 + n / 100, n % 100));
            sender->send(hello("Crowd " + std::to_string(i)));
            crowd[static_cast<std::size_t>(n)] = std::move(sender);
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(20ms);
    });
    std::this_thread::sleep_for(5s);

    const std::string returning = simulator_reply(NAMESPACE_ADDRESS, 10s);
    const std::string first_time = simulator_reply("127.0.0.1", 60s);
    const std::string first_time_again = simulator_reply("127.0.0.1", 10s);
    hellos.stop();
    approval->set_accepting(false);
    EXPECT_EQ(returning, "READY") << "a sender the user allowed before";
    EXPECT_EQ(first_time, "READY") << "a first-time sender, within 60 s";
    EXPECT_EQ(first_time_again, "READY") << "the same sender, allowed once";
    EXPECT_GT(user_at_the_pc.longest_line(), APPROVAL_LINE_LIMIT) << "the prompt counts those refused for a full line";
}

// A hello forged from the real sender's address every 10 s, nobody answering the forged prompts:
// each of the real sender's hellos takes the forged prompt's place, and the user allows it.
TEST_F(CrowdedLine, AHelloForgedFromTheSendersAddressShutsItNotOut) {
    constexpr int TRIES = 3;
    UserAtThePc user_at_the_pc(*approval, "Real Pad", std::nullopt);
    std::vector<std::unique_ptr<RawSender>> forged;
    std::mutex forged_lock;
    Repeater forging(12, [&](int) {  // 120 s at most
        try {
            auto sender = std::make_unique<RawSender>(receiver->video_port(), "127.0.0.1", NAMESPACE_ADDRESS);
            sender->send(hello("Forged"));
            std::lock_guard guard(forged_lock);
            forged.push_back(std::move(sender));
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(10s);
    });
    std::this_thread::sleep_for(1s);
    std::vector<std::string> replies;
    for (int attempt = 0; attempt < TRIES; ++attempt) replies.push_back(simulator_reply(NAMESPACE_ADDRESS, 40s));
    forging.request_stop();
    approval->set_accepting(false);
    EXPECT_EQ(replies, std::vector<std::string>(TRIES, "READY"));
}

// ---- discovery questions from forged addresses ---------------------------------------------------

using CrowdedDiscovery = LiveReceiver;

// 100 addresses ask about 4,000 times a second, from the receiver's start; a sender asking for the
// first time is answered on its first or second question, although most of the crowd has never
// been answered yet either (50 replies a second at most). So is each of its later looks, half a
// second apart, although the crowd's addresses are answered in turn as often as that.
TEST_F(CrowdedDiscovery, ARealSenderIsAnsweredWhileAHundredAddressesAskThousandsOfTimesASecond) {
    constexpr int ADDRESSES = 100;
    constexpr int LOOKS = 5;
    std::vector<std::unique_ptr<UdpAsker>> forged;
    for (int a = 0; a < ADDRESSES; ++a) forged.push_back(std::make_unique<UdpAsker>(crowd_address(3, a)));
    std::atomic<int> asked{0};
    Repeater flood(16'000, [&](int i) {  // 4 questions a millisecond, 16 s at most
        for (int k = 0; k < 4; ++k) {
            forged[static_cast<std::size_t>((4 * i + k) % ADDRESSES)]->ask("VISTREL_DISCOVER/2", "127.0.0.1",
                                                                           receiver->discovery_port());
            ++asked;
        }
        std::this_thread::sleep_for(1ms);
    });
    std::this_thread::sleep_for(300ms);

    UdpAsker real(NAMESPACE_ADDRESS);
    std::vector<std::string> answers;
    for (int look = 0; look < LOOKS; ++look) {
        if (look > 0) std::this_thread::sleep_for(500ms);
        std::optional<UdpReply> reply;
        for (int question = 0; question < 2 && !reply; ++question) {
            real.ask("VISTREL_DISCOVER/2", NAMESPACE_ADDRESS, receiver->discovery_port());
            reply = real.receive(500ms);
        }
        answers.push_back(reply ? reply->text.substr(0, 15) : "no answer");
    }
    flood.stop();
    EXPECT_EQ(answers, std::vector<std::string>(LOOKS, "VISTREL_HERE/2 "))
        << "each look gets two questions, amid " << asked.load() << " forged ones";
}

// ---- discovery questions forged to shut a real sender out -------------------------------------

using ForgedDiscovery = LiveReceiver;

// One try of the sender simulator: one question from a new socket at the namespace's address.
bool sender_finds_the_receiver() {
    platform::ProcessOptions merged;
    merged.merge_error_output = true;
    const auto result = platform::run_tool(VISTREL_SENDER, {"--discover-udp", NAMESPACE_ADDRESS, "--discover-only"}, merged, 30s);
    return result.exit_code == 0;
}

int tries_found(int tries) {
    int found = 0;
    for (int attempt = 0; attempt < tries; ++attempt) found += sender_finds_the_receiver() ? 1 : 0;
    return found;
}

// Questions forged from the real sender's own address at another port, 10 and 100 a second: its
// reply is still its own.
TEST_F(ForgedDiscovery, QuestionsFromTheSendersAddressAtAnotherPortDoNotTakeItsReply) {
    constexpr int TRIES = 8;
    for (const int per_second : {10, 100}) {
        SCOPED_TRACE(std::to_string(per_second) + " forged questions a second");
        UdpAsker forger(NAMESPACE_ADDRESS);
        Repeater forging(per_second * 40, [&](int) {  // 40 s at most
            forger.ask("VISTREL_DISCOVER/2", NAMESPACE_ADDRESS, receiver->discovery_port());
            std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / per_second));
        });
        std::this_thread::sleep_for(500ms);
        const int found = tries_found(TRIES);
        forging.stop();
        std::printf("%d forged questions a second: found %d of %d\n", per_second, found, TRIES);
        EXPECT_EQ(found, TRIES);
    }
}

// 200 addresses, each asking every 2 s (100 questions a second, twice what the responder answers):
// the simulator, asking now and then, finds the receiver nearly every time, not every other time.
TEST_F(ForgedDiscovery, TwoHundredAddressesAskingEveryTwoSecondsDoNotTakeTurnsWithTheSender) {
    constexpr int ADDRESSES = 200;
    constexpr int TRIES = 12;
    std::vector<std::unique_ptr<UdpAsker>> forged;
    for (int a = 0; a < ADDRESSES; ++a) forged.push_back(std::make_unique<UdpAsker>(crowd_address(4, a)));
    Repeater crowd(100 * 60, [&](int i) {  // one question each 10 ms, 60 s at most
        forged[static_cast<std::size_t>(i % ADDRESSES)]->ask("VISTREL_DISCOVER/2", "127.0.0.1", receiver->discovery_port());
        std::this_thread::sleep_for(10ms);
    });
    std::this_thread::sleep_for(3s);  // every address has asked, and asks again
    const int found = tries_found(TRIES);
    crowd.stop();
    std::printf("200 addresses asking every 2 s: found %d of %d\n", found, TRIES);
    EXPECT_GE(found, TRIES - 1);
}

// ---- floods meant to wipe the log ----------------------------------------------------------------

class LogFloods : public LiveReceiver {
protected:
    LogFloods() { allow = false; }
    void SetUp() override {
        LiveReceiver::SetUp();
        start_bytes = logs.text().size();
    }
    // What the flood added to the log; the start-up lines are still in it.
    std::size_t added_bytes() const {
        const std::string text = logs.text();
        EXPECT_NE(text.find("Starting receiver computer="), std::string::npos) << "the start-up lines were rotated out";
        return text.size() >= start_bytes ? text.size() - start_bytes : text.size();
    }
    static constexpr std::size_t MOST_ADDED_BYTES = 16 * 1024;
    std::size_t start_bytes = 0;
};

// Hellos from 140 addresses while one request waits for the user: the line takes 32 of them, the
// rest are refused again and again.
TEST_F(LogFloods, HellosFromManyAddressesAreSummarised) {
    constexpr int ADDRESSES = 140;
    auto waiting = connect();
    waiting->send(hello("Patient Pad"));
    ASSERT_TRUE(page->read_text_containing("\"kind\": \"approval-request\""));
    std::vector<std::unique_ptr<Repeater>> crowd;
    for (int thread = 0; thread < 4; ++thread) {
        crowd.push_back(std::make_unique<Repeater>(3 * ADDRESSES / 4, [this, thread](int i) {
            try {
                RawSender sender(receiver->video_port(), "127.0.0.1", crowd_address(4, thread * ADDRESSES / 4 + i % (ADDRESSES / 4)));
                sender.send(hello("Flood"));
                sender.read_line(100ms);
            } catch (const std::exception&) {
            }
        }));
    }
    for (auto& member : crowd) member->stop();
    EXPECT_LE(added_bytes(), MOST_ADDED_BYTES) << logs.text().substr(start_bytes, 4000);
}

// An approved sender sends 20,000 stream-info packets and 300,000 empty packets of a type nobody
// reads. Its status reaches the pages and the tray once, not once a packet (each status rebuilt
// the tray's menu, whose old copies the desktop kept: 669 MB).
TEST_F(LogFloods, ASessionsRepeatedLinesAreSummarised) {
    allow = true;
    std::atomic<int> streaming_statuses{0};
    hub.set_status_handler([&](const ReceiverStatus& status) { streaming_statuses += status.state == "streaming"; });
    auto session = start_session("Chatty Pad");
    const std::string info_text = R"({"width":1280,"height":720,"fps":30})";
    const std::vector<std::uint8_t> info(info_text.begin(), info_text.end());
    std::vector<std::uint8_t> floods;
    for (int i = 0; i < 20'000; ++i) {
        const auto packet = protocol::encode_packet(protocol::TYPE_STREAM_INFO, 0, info);
        floods.insert(floods.end(), packet.begin(), packet.end());
    }
    for (int i = 0; i < 300'000; ++i) {
        const auto packet = protocol::encode_packet(9, 0, {});
        floods.insert(floods.end(), packet.begin(), packet.end());
    }
    PageCollector collector(*page);
    session->send(floods);
    session->send_packet(protocol::TYPE_END, 0, {});
    EXPECT_TRUE(collector.saw_session_end());
    EXPECT_TRUE(eventually([&] { return arbiter->owner().empty(); }));
    hub.set_status_handler({});
    EXPECT_LE(added_bytes(), MOST_ADDED_BYTES) << logs.text().substr(start_bytes, 4000);
    EXPECT_EQ(streaming_statuses.load(), 1) << "statuses for 20,000 identical stream infos";
}

// A local page connection sends 25 events of 256 KB; each is refused with its connection.
TEST_F(LogFloods, OversizedPageEventsAreRefusedAndSummarised) {
    const std::string detail(256 * 1024, 'x');
    std::size_t refused = 0;
    for (int i = 0; i < 25; ++i) {
        PageClient flooding(hub);
        try {
            flooding.send_text(R"({"event":"error","detail":")" + detail + "\"}");
        } catch (const std::exception&) {
            // the hub may close before the whole message is written
        }
        while (const auto message = flooding.read(2s)) {
        }
        ++refused;
    }
    EXPECT_EQ(refused, 25u);
    EXPECT_LE(added_bytes(), MOST_ADDED_BYTES) << logs.text().substr(start_bytes, 4000);
    EXPECT_TRUE(logs.contains("Player message refused: larger than "));
    page->send_text(R"({"event":"player-stats","detail":{"received":1,"dropped":0,"rendered":1,"queue":0}})");
    EXPECT_TRUE(eventually([&] { return logs.contains("Player event=player-stats"); })) << "small events still pass";
}

// ---- page connections by the dozen ---------------------------------------------------------------

using PageCrowd = LiveReceiver;

// 20 pages and 200 connections that never finish their handshake: a few pages are served,
// without a thread each, the rest refused; a page that comes later still gets in.
TEST_F(PageCrowd, AFewPagesAreServedWithoutAThreadEachAndTheRestRefused) {
    const std::size_t threads_before = thread_count();
    std::vector<std::unique_ptr<PageClient>> pages;
    std::size_t refused = 0;
    for (int i = 0; i < 20; ++i) {
        try {
            auto extra = std::make_unique<PageClient>(hub);
            if (extra->read_text_containing("\"kind\": \"status\"")) pages.push_back(std::move(extra));
        } catch (const std::exception&) {  // the handshake answered 503
            ++refused;
        }
    }
    EXPECT_LE(thread_count(), threads_before + 1) << "a thread per page";
    EXPECT_EQ(pages.size() + 1, 8u) << "the fixture's page and seven more";
    EXPECT_EQ(refused, 20u - 7u);

    pages.pop_back();  // room for one again, once the hub has seen it go
    std::vector<std::unique_ptr<RawSender>> idle;
    for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawSender>(hub.bound_port()));
    std::optional<PageClient> late;
    EXPECT_TRUE(eventually([&] {
        try {
            late.emplace(hub);
            return late->read_text_containing("\"kind\": \"status\"").has_value();
        } catch (const std::exception&) {
            return false;
        }
    })) << "a page coming after 200 idle connections is served";
    EXPECT_LE(thread_count(), threads_before + 1);
}

}  // namespace
