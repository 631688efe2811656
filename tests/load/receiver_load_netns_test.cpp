// Load and fault tests of the Android half of the receiver on its real ports (session 45880,
// player hub 45882, discovery and mDNS), inside a network namespace of their own: silent
// connections by the hundred, floods of hellos, senders and pages that vanish or stop reading,
// and a lock file changed behind the receiver's back. Every case has a fixed count of
// connections and ends by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/json_text.hpp"
#include "core/settings_store.hpp"
#include "live_receiver.hpp"
#include "load_support.hpp"
#include "platform/process.hpp"
#include "receiver/udp_asker.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::testing;

namespace {

// ---- silent connections ----------------------------------------------------------------------

using SilentConnections = LiveReceiver;

TEST_F(SilentConnections, FiveHundredSilentConnectionsLeaveARealSessionUnharmed) {
    constexpr std::size_t SILENT = 500;
    const auto silent = connect_many(SILENT, [](std::size_t) { return std::string(); });

    // The session, from another host, is asked for and streams while the silent host's share of
    // them waits for a first line (the rest were closed at once).
    PageCollector collector(*page);
    const auto packets = numbered_stream(600, 40'000);
    auto session = start_session("Busy Day Pad", NAMESPACE_ADDRESS);
    StreamingSender streaming(*session, packets);
    EXPECT_EQ(streaming.finish(), std::nullopt);

    EXPECT_TRUE(collector.saw_session_end());
    const auto expected = expected_frame_messages(packets);
    EXPECT_EQ(first_mismatch(collector.frames(), expected), std::nullopt)
        << collector.frames().size() << " of " << expected.size() << " frame messages arrived";

    std::size_t closed_silently = 0;
    for (const auto& connection : silent) closed_silently += connection->closed_without_data() ? 1 : 0;
    EXPECT_EQ(closed_silently, SILENT) << "every silent connection is closed, without a reply";
    EXPECT_FALSE(logs.contains("Connection ended")) << logs.text();
    EXPECT_TRUE(logs.contains("Session accepted device=Busy Day Pad source=1920x1200"));
    EXPECT_TRUE(reply_to_hello("After Pad").starts_with(protocol::READY_PREFIX));
}

// ---- connections that trickle their first line -------------------------------------------------

using FirstLineTrickle = LiveReceiver;

// One host opens more connections than its share and sends a byte a second on each, never a line;
// a sender on another host still gets through.
TEST_F(FirstLineTrickle, OneHostGetsItsShareForTheFirstLineDeadlineOnly) {
    constexpr std::size_t TRICKLERS = 40;
    constexpr std::size_t SHARE = 16;  // the receiver's connections without a session per address
    auto tricklers = connect_many(TRICKLERS, [](std::size_t) { return std::string(" "); });
    std::size_t closed_at_once = 0;
    std::this_thread::sleep_for(300ms);
    for (auto& trickler : tricklers) closed_at_once += trickler->closed_without_data(20ms) ? 1 : 0;
    EXPECT_GE(closed_at_once, TRICKLERS - SHARE) << "connections beyond the share are closed at once";

    EXPECT_TRUE(reply_to_hello_from("Real Pad", NAMESPACE_ADDRESS).starts_with(protocol::READY_PREFIX));

    // A byte a second keeps every single read well inside its time-out; the deadline ends them.
    std::size_t still_open = TRICKLERS;
    for (int second = 0; second < 16 && still_open > 0; ++second) {
        still_open = 0;
        for (auto& trickler : tricklers) {
            if (trickler->closed_without_data(20ms)) continue;
            trickler->send_byte();
            ++still_open;
        }
        std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(still_open, 0u) << "connections still open after trickling for 16 s";
}

// ---- the descriptor limit ------------------------------------------------------------------------

using DescriptorLimit = LiveReceiver;

// Every descriptor of this process in use, with a low limit: accepting fails until some are freed,
// then the session port serves again, the connection that waited in the backlog included.
TEST_F(DescriptorLimit, AcceptRidesOutRunningOutOfDescriptorsAndServesAgain) {
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(waiting, 0);
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd = ::dup(waiting); fd >= 0; fd = ::dup(waiting)) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(receiver->video_port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(waiting, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // (The log cannot be read meanwhile: that takes a descriptor too.)
    std::this_thread::sleep_for(2s);  // some accepts fail
    const bool listening = receiver->is_video_listening();

    for (const int fd : fillers) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &original);
    EXPECT_TRUE(listening) << "the accept loop gave up";
    EXPECT_TRUE(logs.contains("Video server accept failed, retrying: Too many open files")) << logs.text();
    EXPECT_EQ(occurrences(logs.text(), "Video server accept failed, retrying"), 1u) << "logged once per run of failures";

    const std::string question = "VISTREL_DISCOVER/2\n";
    ASSERT_EQ(::send(waiting, question.data(), question.size(), MSG_NOSIGNAL), static_cast<ssize_t>(question.size()));
    RawSender later(receiver->video_port());
    later.send(question);
    EXPECT_TRUE(later.read_line().starts_with("VISTREL_HERE/2 "));
    pollfd entry{waiting, POLLIN, 0};
    ASSERT_EQ(::poll(&entry, 1, 10'000), 1) << "the connection from the backlog was never served";
    char buffer[16] = {};
    EXPECT_GT(::recv(waiting, buffer, sizeof buffer - 1, 0), 0);
    EXPECT_EQ(std::string(buffer).substr(0, 12), "VISTREL_HERE");
    ::close(waiting);
}

// The receiver's process held to 128 descriptors while another process keeps 32 addresses x 4
// connections on their first line: the failure is logged once, and the real sender's hellos
// are answered (READY from the allowing user) all the same.
TEST_F(DescriptorLimit, ACrowdAtTheLimitLeavesARealSenderItsReply) {
    constexpr int TRIES = 4;
    platform::ToolResult crowd;
    std::thread running([&] {
        platform::ProcessOptions merged;
        merged.merge_error_output = true;
        crowd = platform::run_tool("/usr/bin/python3",
                                   {VISTREL_DESCRIPTOR_CROWD, std::to_string(receiver->video_port()), VISTREL_SENDER,
                                    NAMESPACE_ADDRESS, std::to_string(TRIES)},
                                   merged, 90s);
    });
    std::this_thread::sleep_for(500ms);  // started, its pipes open
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    rlimit low = original;
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    running.join();
    ::setrlimit(RLIMIT_NOFILE, &original);

    std::vector<std::string> tries;
    std::istringstream lines(crowd.output);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("try ")) tries.push_back(line.substr(line.find(": ") + 2));
    EXPECT_EQ(tries, std::vector<std::string>(TRIES, "READY")) << crowd.output;
    EXPECT_EQ(occurrences(logs.text(), "Video server accept failed, retrying: Too many open files"), 1u) << logs.text();
}

// ---- discovery questions by the dozen ----------------------------------------------------------

using DiscoveryTrickle = LiveReceiver;

// A host asks 50 times a second for 8 s; a sender on another address asking after 6 s is answered
// without waiting behind the host's questions.
TEST_F(DiscoveryTrickle, ARealQuestionIsAnsweredWhileAnotherHostKeepsAsking) {
    std::atomic<bool> asking{true};
    std::atomic<int> asked{0};
    std::thread trickle([&] {
        UdpAsker noisy("127.0.0.1");
        for (int i = 0; i < 400 && asking; ++i) {
            noisy.ask("VISTREL_DISCOVER/2", "127.0.0.1", protocol::UDP_DISCOVERY_PORT);
            ++asked;
            std::this_thread::sleep_for(20ms);
        }
    });
    std::this_thread::sleep_for(6s);
    UdpAsker real(NAMESPACE_ADDRESS);
    real.ask("VISTREL_DISCOVER/2", NAMESPACE_ADDRESS, protocol::UDP_DISCOVERY_PORT);
    const auto reply = real.receive(5s);
    asking = false;
    trickle.join();
    ASSERT_TRUE(reply) << "no answer within 5 s after " << asked.load() << " questions of the other host";
    EXPECT_TRUE(reply->text.starts_with("VISTREL_HERE/2 "));
}

// ---- a flood of hellos while the user is asked ------------------------------------------------

constexpr std::size_t FLOOD = 300;

// All from one address, faster than a loaded machine may answer them: above the caps on
// connections without a session, which would otherwise close some unanswered (those caps are
// tested with many addresses).
class HelloFlood : public LiveReceiver {
protected:
    HelloFlood() {
        receiver_options.unsettled_per_source = FLOOD + 1;
        receiver_options.unsettled_total = FLOOD + 1;
    }
};

// Each hello takes the place of the one before from its address: all but the newest are denied at
// once, the newest waits next in line, and the prompt, just shown, stays.
TEST_F(HelloFlood, EveryHelloButTheNewestIsDeniedAtOnceAndTheWaitingPromptCanStillBeAllowed) {
    allow = false;
    auto waiting = connect();
    waiting->send(hello("Patient Pad"));
    const auto prompt = page->read_text_containing("\"kind\": \"approval-request\"");
    ASSERT_TRUE(prompt);
    const std::string token = Json::parse(*prompt)["token"].get<std::string>();

    const auto flood = connect_many(FLOOD, [](std::size_t i) { return hello("Flood " + std::to_string(i)); });
    std::size_t denied = 0;
    for (std::size_t i = 0; i + 1 < FLOOD; ++i)
        denied += flood[i]->read_line() == protocol::DENIED_LINE && flood[i]->closed_without_data();
    EXPECT_EQ(denied, FLOOD - 1);
    EXPECT_EQ(flood.back()->read_line(200ms), "") << "the newest waits in line";

    // Answered while the prompt still waits: the same request, shown once, never disturbed.
    const auto pending = approval->pending_json();
    ASSERT_TRUE(pending) << "the first request is still waiting";
    EXPECT_EQ(Json::parse(*pending)["token"], token);
    EXPECT_EQ(prompts.load(), 1);
    // One source: a few lines in full, the rest only counted, so the flood cannot wipe the log.
    const std::size_t rejections =
        occurrences(logs.text(), "Approval request rejected replaced=True protocol=Android device=Flood ");
    EXPECT_GE(rejections, 1u);
    EXPECT_LE(rejections, 5u) << "rejections logged one by one";

    ASSERT_TRUE(approval->respond(token, true));
    EXPECT_TRUE(waiting->read_line().starts_with(protocol::READY_PREFIX)) << "the first line it gets is READY";
    // (The page may see the waiting prompt twice: it had just connected when the prompt began.)
    int other_prompts = 0;
    std::optional<std::string> cleared;
    while (!cleared) {
        const auto message = page->read(10s);
        ASSERT_TRUE(message) << "no approval-cleared message";
        if (message->binary) continue;
        if (message->data.find("approval-request") != std::string::npos)
            other_prompts += Json::parse(message->data)["token"] != token;
        if (message->data.find("approval-cleared") != std::string::npos) cleared = message->data;
    }
    EXPECT_EQ(other_prompts, 0);
    EXPECT_EQ(Json::parse(*cleared)["token"], token);
    EXPECT_EQ(Json::parse(*cleared)["allowed"], true);
    EXPECT_EQ(arbiter->owner(), ANDROID_OWNER);
    EXPECT_TRUE(eventually([&] { return approval->pending_json().value_or("").find("Flood 299") != std::string::npos; }))
        << "the newest is asked next";
}

// ---- senders that vanish ----------------------------------------------------------------------

struct DropCase {
    const char* name;
    std::size_t whole_frames;  // frames written before the cut
    std::uint32_t declared;    // payload length in the cut packet's header
    std::size_t written;       // bytes of the cut packet written (header included) before closing
};

using SenderDrop = LiveReceiver;

TEST_F(SenderDrop, SenderGoneMidPacketEndsTheSessionAndTheNextSenderIsAccepted) {
    const std::vector<DropCase> cases = {
        {"mid-header", 0, 1'000, 11},
        {"mid-payload", 3, 100'000, protocol::HEADER + 40'000},
        {"mid-largest-payload", 1, protocol::MAX_PAYLOAD, protocol::HEADER + 1'500'000},
        {"right after the header", 30, 64, protocol::HEADER},
    };
    const auto packets = numbered_stream(30, 20'000);
    const auto expected = expected_frame_messages(packets);
    for (std::size_t round = 0; round < 2; ++round) {
        for (const DropCase& drop : cases) {
            SCOPED_TRACE(std::string(drop.name) + ", round " + std::to_string(round));
            const std::string device = std::string("Drop ") + drop.name;
            auto sender = start_session(device);
            // stream info, configuration and the whole frames
            for (std::size_t i = 0; i < drop.whole_frames + 2; ++i)
                sender->send_packet(packets[i].type, packets[i].pts, packets[i].payload);
            auto cut = protocol::encode_packet(protocol::TYPE_VIDEO_FRAME, 1, std::vector<std::uint8_t>(drop.declared, 7));
            cut.resize(drop.written);
            sender->send(cut);
            sender->close();

            std::vector<std::string> frames;
            std::optional<std::string> ended;
            while (!ended) {
                const auto message = page->read(15s);
                ASSERT_TRUE(message) << "no session-ended status";
                if (message->binary) frames.push_back(message->data);
                else if (message->data.find(SESSION_ENDED_TITLE) != std::string::npos) ended = message->data;
            }
            EXPECT_EQ(Json::parse(*ended)["detail"], device + " 已断开，可重新连接");
            const std::vector<std::string> whole(expected.begin(), expected.begin() + 1 + drop.whole_frames);
            EXPECT_EQ(first_mismatch(frames, whole), std::nullopt) << "the whole frames, and nothing of the cut one";
            EXPECT_TRUE(eventually([&] { return !fs::exists(lock_file()); })) << "the display claim is released";
            EXPECT_EQ(receiver->current_profile(), nullptr);
        }
    }
    EXPECT_EQ(occurrences(logs.text(), "Connection ended: 连接已断开"), 2 * cases.size());

    // The sender simulator is the next sender.
    platform::ProcessOptions merged;
    merged.merge_error_output = true;
    const auto next = platform::run_tool(
        VISTREL_SENDER, {"--host", NAMESPACE_ADDRESS, "--print-reply-only", "--device-name", "Next Pad"}, merged, 60s);
    EXPECT_EQ(next.exit_code, 0) << next.output;
    EXPECT_NE(next.output.find("reply: VISTREL/2 READY"), std::string::npos) << next.output;
}

TEST_F(SenderDrop, SenderGoneDuringThePromptEndsAfterTheUserAllows) {
    allow = false;
    auto sender = connect();
    sender->send(hello("Impatient Pad"));
    const auto prompt = page->read_text_containing("\"kind\": \"approval-request\"");
    ASSERT_TRUE(prompt);
    sender->close();
    // The prompt stays until answered.
    ASSERT_TRUE(approval->respond(Json::parse(*prompt)["token"].get<std::string>(), true));

    const auto ended = next_session_end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(Json::parse(*ended)["detail"], "Impatient Pad 已断开，可重新连接");
    EXPECT_TRUE(eventually([&] { return logs.contains("Connection ended: "); }));
    EXPECT_TRUE(eventually([&] { return !fs::exists(lock_file()); }));
    allow = true;
    EXPECT_TRUE(reply_to_hello("Next Pad").starts_with(protocol::READY_PREFIX));
}

// ---- pages that stop reading or die -----------------------------------------------------------

class SlowPages : public LiveReceiver {
protected:
    SlowPages() { small_buffers = true; }
};

// Frame messages that may stand in a page's view of `expected`: in order, and after every gap the
// next one is a key frame (or the configuration), so the page's decoder can start again there.
// The index of the first that breaks this; empty when all hold.
std::optional<std::size_t> first_bad_restart(const std::vector<std::string>& got, const std::vector<std::string>& expected) {
    std::size_t at = 0;  // next candidate in `expected`
    for (std::size_t i = 0; i < got.size(); ++i) {
        const auto found = std::find(expected.begin() + static_cast<std::ptrdiff_t>(at), expected.end(), got[i]);
        if (found == expected.end()) return i;  // unknown, repeated or out of order
        const auto index = static_cast<std::size_t>(found - expected.begin());
        const auto type = static_cast<std::uint8_t>(got[i][0]);
        if (index != at && type != FRAME_KEY && type != FRAME_CONFIG) return i;
        at = index + 1;
    }
    return std::nullopt;
}

TEST_F(SlowPages, PageThatStopsReadingHoldsUpNeitherTheSenderNorTheOtherPage) {
    const auto packets = numbered_stream(400, 64 * 1024);  // about 25 MB
    const auto expected = expected_frame_messages(packets);
    PageClient other_page(hub);
    ASSERT_TRUE(other_page.read_text_containing("\"kind\": \"status\""));
    PageCollector other(other_page);
    auto session = start_session("Steady Pad");
    StreamingSender streaming(*session, packets);

    std::vector<std::string> frames;
    while (frames.size() < 10) {
        const auto message = page->read(15s);
        ASSERT_TRUE(message);
        if (message->binary) frames.push_back(message->data);
    }
    // The page reads no more. Its connection stays open and idle far longer than this wait.
    const std::size_t sent = settled_value([&] { return streaming.sent(); }, packets.size(), 5000ms);
    EXPECT_EQ(sent, packets.size()) << "the sender was held back by the page that stopped reading";
    EXPECT_EQ(streaming.finish(), std::nullopt);
    EXPECT_TRUE(other.saw_session_end());
    EXPECT_EQ(first_mismatch(other.frames(), expected), std::nullopt)
        << "the reading page gets every frame: " << other.frames().size() << " of " << expected.size();

    // Reading again: what was kept for it arrives in order, and it starts again at a key frame
    // wherever frames were dropped for it.
    bool ended = false;
    while (const auto message = page->read(15s)) {
        if (message->binary) frames.push_back(message->data);
        else if (message->data.find(SESSION_ENDED_TITLE) != std::string::npos) {
            ended = true;
            break;
        }
    }
    EXPECT_TRUE(ended) << "the session-ended status reaches the slow page too";
    EXPECT_EQ(first_bad_restart(frames, expected), std::nullopt);
    EXPECT_LT(frames.size(), expected.size()) << "a bounded queue cannot have kept 25 MB for it";
    EXPECT_EQ(hub.client_count(), 2u);
}

TEST_F(SlowPages, PageKilledMidBroadcastLeavesTheOtherSevenEveryFrame) {
    constexpr std::size_t OTHERS = 7;
    std::vector<std::unique_ptr<PageClient>> pages;
    std::vector<std::unique_ptr<PageCollector>> collectors;
    for (std::size_t i = 0; i < OTHERS; ++i) {
        pages.push_back(std::make_unique<PageClient>(hub));
        ASSERT_TRUE(pages.back()->read_text_containing("\"kind\": \"status\""));
        collectors.push_back(std::make_unique<PageCollector>(*pages.back()));
    }
    ASSERT_EQ(hub.client_count(), OTHERS + 1);
    const auto packets = numbered_stream(300, 64 * 1024);
    const auto expected = expected_frame_messages(packets);
    auto session = start_session("Shared Pad");
    StreamingSender streaming(*session, packets);

    // The fixture's page is the victim: it reads a few frames, stops, and dies with frames
    // still queued for it.
    std::size_t victim_frames = 0;
    while (victim_frames < 20) {
        const auto message = page->read(15s);
        ASSERT_TRUE(message);
        victim_frames += message->binary ? 1 : 0;
    }
    settled_value([&] { return streaming.sent(); }, packets.size() / 2);
    page->reset();

    EXPECT_EQ(streaming.finish(), std::nullopt);
    for (std::size_t i = 0; i < OTHERS; ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        EXPECT_TRUE(collectors[i]->saw_session_end());
        EXPECT_EQ(first_mismatch(collectors[i]->frames(), expected), std::nullopt)
            << collectors[i]->frames().size() << " of " << expected.size();
    }
    EXPECT_TRUE(eventually([&] { return hub.client_count() == OTHERS; }));
}

// ---- the lock file behind the receiver's back -------------------------------------------------

struct LockChange {
    const char* name;
    std::optional<std::string> planted;  // written after the deletion; empty: left deleted
};

class LockFileDuringSession : public LiveReceiver, public ::testing::WithParamInterface<LockChange> {};

// The session's own claim holds whatever happens to the file; its end leaves the display free.
TEST_P(LockFileDuringSession, SessionKeepsTheDisplayAndItsEndFreesIt) {
    const auto packets = numbered_stream(4, 1'000);
    auto session = start_session("Owner Pad");
    fs::remove(lock_file());
    if (GetParam().planted) std::ofstream(lock_file(), std::ios::binary) << *GetParam().planted;

    EXPECT_EQ(arbiter->owner(), ANDROID_OWNER);
    EXPECT_EQ(reply_to_hello("Intruder Pad"), protocol::BUSY_LINE);
    EXPECT_EQ(prompts.load(), 1) << "BUSY without a prompt";
    for (const Packet& packet : packets) session->send_packet(packet.type, packet.pts, packet.payload);
    session->send_packet(protocol::TYPE_END, 0, {});
    PageCollector collector(*page);
    EXPECT_TRUE(collector.saw_session_end());
    EXPECT_EQ(first_mismatch(collector.frames(), expected_frame_messages(packets)), std::nullopt)
        << "the session streams on to its end";
    EXPECT_FALSE(logs.contains("Connection ended")) << "the session ended by its END packet, not a failure";

    EXPECT_TRUE(eventually([&] { return arbiter->owner().empty(); }));
    auto next = start_session("Next Pad");
    EXPECT_EQ(arbiter->owner(), ANDROID_OWNER);
}

INSTANTIATE_TEST_SUITE_P(Changes, LockFileDuringSession,
                         ::testing::Values(LockChange{"Deleted", std::nullopt},
                                           LockChange{"DeletedThenClaimedByAirPlay", "airplay"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlantedLock {
    const char* name;
    std::optional<std::string> content;  // empty: a folder in the file's place
    bool prompted;                       // the owner reads as free, so the user is asked first
};

class PlantedLockFile : public LiveReceiver, public ::testing::WithParamInterface<PlantedLock> {};

TEST_P(PlantedLockFile, IsObeyedWhileItStandsAndForgottenOnceItGoes) {
    if (GetParam().content)
        std::ofstream(lock_file(), std::ios::binary) << *GetParam().content;
    else
        fs::create_directory(lock_file());

    EXPECT_EQ(reply_to_hello("Blocked Pad"), protocol::BUSY_LINE);
    EXPECT_EQ(prompts.load(), GetParam().prompted ? 1 : 0);
    EXPECT_TRUE(fs::exists(lock_file())) << "somebody else's file is left alone";

    fs::remove_all(lock_file());
    auto freed = start_session("Free Pad");
    EXPECT_EQ(arbiter->owner(), ANDROID_OWNER);
}

INSTANTIATE_TEST_SUITE_P(
    Plants, PlantedLockFile,
    ::testing::Values(PlantedLock{"StaleAndroidClaim", "  android\r\n", false},
                      PlantedLock{"ForeignOwner", "xyz", false},
                      PlantedLock{"EmptyFile", "", true},
                      PlantedLock{"FolderInItsPlace", std::nullopt, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
