#include <gtest/gtest.h>

#ifndef _WIN32
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <future>
#include <set>

#include "core/errors.hpp"
#include "platform/uninheritable.hpp"
#include "receiver_fixture.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::testing;

namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> out;
    for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
    return out;
}

std::vector<std::uint8_t> text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A delta-frame header announcing `length` bytes, with no payload behind it.
std::vector<std::uint8_t> header_only(std::uint32_t length) {
    const auto header = protocol::encode_header({protocol::MAGIC, 2, protocol::TYPE_VIDEO_FRAME, 0, length, 0});
    return {header.begin(), header.end()};
}

// The frame message a page must receive: type, big-endian pts, payload.
std::string frame_message(std::uint8_t type, std::uint64_t pts, const std::vector<std::uint8_t>& payload) {
    std::string out(1, static_cast<char>(type));
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((pts >> shift) & 0xFF);
    out.append(payload.begin(), payload.end());
    return out;
}

std::optional<PageMessage> next_binary(PageClient& page) {
    while (auto message = page.read()) {
        if (message->binary) return message;
    }
    return std::nullopt;
}

const std::vector<std::uint8_t> CONFIG = bytes({0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee});
const std::vector<std::uint8_t> IDR = bytes({0, 0, 0, 1, 0x65, 0x88, 0x84});
const std::vector<std::uint8_t> DELTA = bytes({0, 0, 0, 1, 0x41, 0x9a});

}  // namespace

// ---- First line and deciding ----------------------------------------------------------------

struct FirstLineCase {
    const char* name;
    std::string first_line;
    std::string expected_reply;  // empty: closed without a reply
};
std::ostream& operator<<(std::ostream& out, const FirstLineCase& c) { return out << c.name; }

class FirstLinePhase : public ReceiverFixture, public ::testing::WithParamInterface<FirstLineCase> {};

TEST_P(FirstLinePhase, AnswersOrClosesAsTheProtocolSays) {
    const FirstLineCase& c = GetParam();
    answer = ALLOW;
    RawSender sender(port());
    sender.send(c.first_line);
    if (c.expected_reply.empty()) {
        EXPECT_TRUE(sender.closed_without_data());
    } else {
        EXPECT_TRUE(sender.read_line().starts_with(c.expected_reply));
    }
}

std::string padded_hello(std::size_t total_with_lf) {
    std::string line = hello();
    line.pop_back();
    line.insert(line.size() - 1, total_with_lf - line.size() - 1, ' ');
    return line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirstLinePhase,
    ::testing::Values(
        FirstLineCase{"exactly_4096_bytes", padded_hello(4096), "VISTREL/2 READY "},
        FirstLineCase{"over_4096_bytes", padded_hello(4097), ""},
        FirstLineCase{"bad_utf8", "{\"type\":\"hello\",\"deviceName\":\"\xC3\x28\"}\n", ""},
        FirstLineCase{"protocol_string", hello("Pad", "\"2\""), "VISTREL/2 READY "},
        FirstLineCase{"protocol_fraction", hello("Pad", "2.5"), "VISTREL/2 READY "},
        FirstLineCase{"protocol_three", hello("Pad", "3"), "VISTREL/2 UNSUPPORTED\n"},
        FirstLineCase{"protocol_word", hello("Pad", "\"two\""), ""},
        FirstLineCase{"size_1", hello("Pad", "2", R"(,"sourceWidth":1,"sourceHeight":600)"), ""},
        FirstLineCase{"size_2", hello("Pad", "2", R"(,"sourceWidth":2,"sourceHeight":2)"), "VISTREL/2 READY "},
        FirstLineCase{"size_8192", hello("Pad", "2", R"(,"sourceWidth":8192,"sourceHeight":800)"), "VISTREL/2 READY "},
        FirstLineCase{"size_8193", hello("Pad", "2", R"(,"sourceWidth":8193,"sourceHeight":800)"), ""},
        FirstLineCase{"discovery_with_crlf", "VISTREL_DISCOVER/2\r\n", "VISTREL_HERE/2 {\"id\":"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverFixture, SilentConnectionIsClosedWithoutReplyOrLogLine) {
    RawSender sender(port());
    EXPECT_TRUE(sender.closed_without_data());
    EXPECT_FALSE(logs.contains("Connection ended"));
}

#ifndef _WIN32  // the sockets are found through /proc; Win32Uninheritable checks the flag there
// Every socket of this process bound to one of the receiver's ports (listening, accepted, UDP, the
// hub's) must be close-on-exec, so that no child process keeps a port or a connection.
TEST_F(ReceiverFixture, EverySocketOnTheReceiversPortsIsUninheritable) {
    auto session = start_session();
    RawSender waiting(port());
    ASSERT_TRUE(eventually([&] { return receiver->is_discovery_listening(); }));
    const std::set<unsigned short> ports = {port(), receiver->discovery_port(), hub->bound_port()};
    const auto receiver_sockets = [&ports] {
        std::vector<int> found;
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_storage local{};
            socklen_t size = sizeof local;
            if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.ss_family != AF_INET) continue;
            if (ports.contains(ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port))) found.push_back(fd);
        }
        return found;
    };
    // The listener, the session's and the waiting connection, the UDP socket, the hub's listener.
    ASSERT_TRUE(eventually([&] { return receiver_sockets().size() >= 5; }));
    for (const int fd : receiver_sockets()) EXPECT_TRUE(platform::is_uninheritable(fd)) << "descriptor " << fd;
}

#endif

TEST_F(ReceiverFixture, DiscoveryOverTcpCarriesTheCurrentAnswerAndCloses) {
    RawSender sender(port());
    sender.send("VISTREL_DISCOVER/2\n");
    const std::string line = sender.read_line();
    EXPECT_EQ(line, protocol::discovery_answer(settings->machine_id(), settings->receiver_name(), {"192.168.1.20"}) + "\n");
    EXPECT_TRUE(sender.closed_without_data());
}

TEST_F(ReceiverFixture, BusyWhenTheLockFileNamesAnOwner) {
    std::ofstream(lock_file()) << "airplay";
    answer = ALLOW;
    RawSender sender(port());
    sender.send(hello());
    EXPECT_EQ(sender.read_line(), "VISTREL/2 BUSY\n");
    EXPECT_TRUE(sender.closed_without_data());
    EXPECT_EQ(requests.load(), 0);  // no prompt
}

TEST_F(ReceiverFixture, BusyWhileASessionStreamsAndDeniedWhileAnotherRequestWaits) {
    auto first = start_session("Tab A");
    RawSender second(port());
    second.send(hello("Tab B"));
    EXPECT_EQ(second.read_line(), "VISTREL/2 BUSY\n");
    first->send_packet(protocol::TYPE_END, 0, {});

    ASSERT_TRUE(eventually([&] { return !fs::exists(lock_file()); }));
    answer = NO_ANSWER;
    RawSender waiting(port());
    waiting.send(hello("Tab C"));
    ASSERT_TRUE(eventually([&] { return requests.load() == 2; }));
    RawSender third(port());
    third.send(hello("Tab D"));
    EXPECT_EQ(third.read_line(), "VISTREL/2 DENIED\n");
    approval->shutdown();
    EXPECT_EQ(waiting.read_line(), "VISTREL/2 DENIED\n");
}

TEST_F(ReceiverFixture, ClaimTakenDuringThePromptGivesBusy) {
    answer = NO_ANSWER;
    RawSender sender(port());
    sender.send(hello());
    ASSERT_TRUE(eventually([&] { return approval->pending_json().has_value(); }));
    std::ofstream(lock_file()) << "airplay";
    const auto token = Json::parse(*approval->pending_json())["token"].get<std::string>();
    ASSERT_TRUE(approval->respond(token, true));
    EXPECT_EQ(sender.read_line(), "VISTREL/2 BUSY\n");
}

// ---- Streaming --------------------------------------------------------------------------------

TEST_F(ReceiverFixture, RelaysPacketsToThePageByteExactWithTheConfigurationBeforeKeyFrames) {
    PageClient page(*hub);
    ASSERT_TRUE(page.read_text_containing("\"kind\": \"status\""));
    auto sender = start_session("Pad");

    sender->send_packet(protocol::TYPE_KEY_FRAME, 1, IDR);  // before any configuration: unchanged
    sender->send_packet(protocol::TYPE_CONFIG, 2, CONFIG);
    sender->send_packet(protocol::TYPE_KEY_FRAME, 3, IDR);  // gets the configuration in front
    std::vector<std::uint8_t> with_config = CONFIG;
    with_config.insert(with_config.end(), IDR.begin(), IDR.end());
    sender->send_packet(protocol::TYPE_KEY_FRAME, 4, with_config);  // already has it: unchanged
    sender->send_packet(9, 5, bytes({1, 2, 3}));                    // unknown type: ignored
    sender->send_packet(protocol::TYPE_VIDEO_FRAME, 0x0102030405060708ULL, DELTA);

    const std::vector<std::string> expected = {
        frame_message(FRAME_KEY, 1, IDR), frame_message(FRAME_CONFIG, 2, CONFIG),
        frame_message(FRAME_KEY, 3, with_config), frame_message(FRAME_KEY, 4, with_config),
        frame_message(FRAME_DELTA, 0x0102030405060708ULL, DELTA)};
    for (const auto& message : expected) {
        const auto got = next_binary(page);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->data, message);
    }
    EXPECT_TRUE(logs.contains("First packet type=2 bytes=7 delay_ms="));
}

TEST_F(ReceiverFixture, StreamInfoSetsTheStatusAndStartsStatisticsPingsAndPongs) {
    PageClient page(*hub);
    auto sender = start_session("Pad");
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"width":1600,"height":1000,"fps":30})"));
    const auto status = page.read_text_containing("\"state\": \"streaming\"");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\"title\": \"正在接收 Pad\", \"detail\": \"1600 × 1000 · 30 fps · 自动\""), std::string::npos)
        << *status;
    EXPECT_NE(status->find("\"decoder\": \"WebCodecs（优先硬件）\""), std::string::npos);

    // The cycle runs on packet arrival once two seconds have passed.
    std::this_thread::sleep_for(2100ms);
    sender->send_packet(protocol::TYPE_VIDEO_FRAME, 10, DELTA);
    const auto stats = page.read_text_containing("\"kind\": \"stream-stats\"");
    ASSERT_TRUE(stats);
    EXPECT_NE(stats->find("\"configuredBitrate\": 8000000, \"latencyMs\": -1.0"), std::string::npos) << *stats;

    const std::string control = sender->read_line();
    ASSERT_TRUE(control.starts_with(R"(VISTREL/2 CONTROL {"bitrate":8000000,"requestKeyFrame":false,"ping":)")) << control;
    const std::string ping = control.substr(control.rfind(':') + 1, control.size() - control.rfind(':') - 3);
    sender->send_packet(protocol::TYPE_PONG, 0, text_bytes(ping));
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"width":1600,"height":1000})"));
    const auto measured = page.read_text_containing("\"state\": \"streaming\"");
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->find("\"latencyMs\": -1.0"), std::string::npos) << *measured;
}

struct EndCase {
    const char* name;
    std::vector<std::uint8_t> last_bytes;
    const char* warning;  // empty: no warning line
};
std::ostream& operator<<(std::ostream& out, const EndCase& c) { return out << c.name; }

class SessionEnd : public ReceiverFixture, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEnd, ReleasesTheLockAndShowsTheEndedStatus) {
    const EndCase& c = GetParam();
    PageClient page(*hub);
    auto sender = start_session("Pixel Tab");
    ASSERT_EQ(arbiter->owner(), "android");
    sender->send(c.last_bytes);
    const auto status = page.read_text_containing("投屏已结束");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("\"detail\": \"Pixel Tab 已断开，可重新连接\""), std::string::npos) << *status;
    EXPECT_TRUE(eventually([&] { return !fs::exists(lock_file()); }));
    EXPECT_TRUE(sender->closed_without_data());
    if (*c.warning)
        EXPECT_TRUE(eventually([&] { return logs.contains(std::string("Connection ended: ") + c.warning); }));
    else
        EXPECT_FALSE(logs.contains("Connection ended"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEnd,
    ::testing::Values(EndCase{"end_packet", protocol::encode_packet(protocol::TYPE_END, 0, bytes({7})), ""},
                      EndCase{"bad_magic", bytes({'V', 'R', 'L', '2', 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                              "视频帧头无效"},
                      EndCase{"payload_over_limit", header_only(protocol::MAX_PAYLOAD + 1), "视频帧过大"},
                      EndCase{"stream_info_without_width",
                              protocol::encode_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"height":9})")),
                              "Stream info lacks width"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverFixture, LargestPayloadIsAcceptedAndTheSessionGoesOn) {
    auto sender = start_session();
    sender->send_packet(9, 0, std::vector<std::uint8_t>(protocol::MAX_PAYLOAD, 0x5a));
    sender->send_packet(protocol::TYPE_VIDEO_FRAME, 1, DELTA);
    sender->send_packet(protocol::TYPE_VIDEO_FRAME, 1, DELTA);
    EXPECT_TRUE(eventually([&] { return logs.contains("First packet type=9 bytes=8388608"); }));
    EXPECT_EQ(arbiter->owner(), "android");
}

TEST_F(ReceiverFixture, DisconnectFromTheUserEndsTheSessionWithAWarning) {
    PageClient page(*hub);
    auto sender = start_session("Pad");
    ASSERT_TRUE(eventually([&] { return receiver->current_profile() != nullptr; }));
    EXPECT_TRUE(page.read_text_containing("\"kind\": \"status\""));
    ASSERT_TRUE(receiver->disconnect_active());
    EXPECT_TRUE(page.read_text_containing("投屏已结束"));
    EXPECT_TRUE(eventually([&] { return logs.contains("Connection ended: 连接已断开"); }));
    EXPECT_FALSE(receiver->disconnect_active());
}

TEST_F(ReceiverFixture, ShutdownDuringASessionRemovesTheLockWithoutAnEndedStatus) {
    PageClient page(*hub);
    auto sender = start_session("Pad");
    ASSERT_TRUE(fs::exists(lock_file()));
    std::thread second([this] { receiver->shutdown(); });
    receiver->shutdown();
    second.join();
    EXPECT_TRUE(eventually([&] { return !fs::exists(lock_file()); }));
    EXPECT_TRUE(sender->closed_without_data());
    EXPECT_FALSE(page.read_text_containing("投屏已结束", 500ms));
}

// Shutdown ends every connection whatever its phase, so that the receiver's end (which joins the
// connection threads) does not wait for a peer: one trickling its first line a byte at a time, one
// waiting for the user's answer. (A streaming session's end is the test above.)
TEST_F(ReceiverFixture, ShutdownCutsOffConnectionsBeforeTheirSession) {
    answer = NO_ANSWER;
    RawSender deciding(port());
    deciding.send(hello("Waiting Pad"));
    ASSERT_TRUE(eventually([&] { return approval->pending_json().has_value(); }));
    RawSender trickling(port());
    std::atomic<bool> trickle{true};
    std::thread trickler([&] {
        for (int i = 0; i < 100 && trickle; ++i) {  // well inside the 500 ms read time-out, for 20 s
            if (!trickling.send_byte()) return;
            std::this_thread::sleep_for(200ms);
        }
    });
    std::this_thread::sleep_for(600ms);  // past the first time-out a silent peer would meet

    auto ended = std::async(std::launch::async, [this] {
        receiver->shutdown();
        receiver.reset();  // joins every connection thread
    });
    const bool finished = ended.wait_for(10s) == std::future_status::ready;
    trickle = false;
    trickler.join();
    ASSERT_TRUE(finished) << "the receiver's end waited for its peers";
    EXPECT_EQ(deciding.read_line(), "VISTREL/2 DENIED\n");
    EXPECT_TRUE(trickling.closed_without_data());
    EXPECT_FALSE(approval->pending_json()) << "the abandoned prompt is cleared";
}

// ---- Bitrate control --------------------------------------------------------------------------

namespace {

Json stats_event(long long received, long long dropped) {
    return Json::parse(R"({"event":"player-stats","detail":{"received":)" + std::to_string(received) +
                       R"(,"dropped":)" + std::to_string(dropped) + R"(,"rendered":0,"queue":0}})");
}

Json stats_event(long long received, long long dropped, long long warmup_dropped) {
    Json event = stats_event(received, dropped);
    event["detail"]["warmupDropped"] = warmup_dropped;
    return event;
}

const Json KEY_FRAME_REQUEST = Json::parse(R"({"event":"key-frame-request","detail":""})");

std::string control(long long bitrate, bool key_frame) {
    return std::string("VISTREL/2 CONTROL {\"bitrate\":") + std::to_string(bitrate) +
           ",\"requestKeyFrame\":" + (key_frame ? "true" : "false") + "}\n";
}

}  // namespace

TEST_F(ReceiverFixture, HighDropsCutToTheFloorAndLowDropsRaiseEveryThirdReport) {
    auto sender = start_session();
    // Exactly 0.08 cuts; the fifth cut reaches the "auto" floor and the sixth changes nothing.
    for (long long expected : {6240000LL, 4867200LL, 3796416LL, 2961204LL, 2800000LL}) {
        EXPECT_TRUE(receiver->on_player_event(stats_event(100, 8)));
        EXPECT_EQ(sender->read_line(), control(expected, true));
    }
    receiver->on_player_event(stats_event(100, 8));
    // Exactly 0.015 is a low-drop report; a middle report restarts the count.
    receiver->on_player_event(stats_event(1000, 15));
    receiver->on_player_event(stats_event(1000, 15));
    receiver->on_player_event(stats_event(1000, 50));
    receiver->on_player_event(stats_event(1000, 15));
    receiver->on_player_event(stats_event(0, 0));  // counts as ratio 0
    EXPECT_EQ(receiver->current_bitrate(), 2800000);
    receiver->on_player_event(stats_event(1000, 0));
    EXPECT_EQ(sender->read_line(), control(3219999, false));  // one below the exact product
}

TEST_F(ReceiverFixture, RaiseSmallerThanTheSmallestChangeIsNeverSent) {
    auto sender = start_session();
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"width":0,"height":0,"bitrate":7900000})"));
    ASSERT_TRUE(eventually([&] { return receiver->current_bitrate() == 7900000; }));
    for (int i = 0; i < 3; ++i) receiver->on_player_event(stats_event(500, 0));
    EXPECT_EQ(receiver->current_bitrate(), 7900000);
    // A report with received 0 and dropped 1 is ratio 1: the next line is a cut.
    receiver->on_player_event(stats_event(0, 1));
    EXPECT_EQ(sender->read_line(), control(6162000, true));
}

TEST_F(ReceiverFixture, SmoothCutsStopAboveTheFloor) {
    settings->set_quality("smooth");
    auto sender = start_session();
    for (long long expected : {3510000LL, 2737800LL, 2135484LL, 1665677LL}) {
        receiver->on_player_event(stats_event(10, 5));
        EXPECT_EQ(sender->read_line(), control(expected, true));
    }
    receiver->on_player_event(stats_event(10, 5));
    EXPECT_EQ(receiver->current_bitrate(), 1665677);
}

TEST_F(ReceiverFixture, BelowTheFloorAHighDropReportRaisesToTheFloor) {
    auto sender = start_session();
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"width":0,"height":0,"bitrate":1000000})"));
    ASSERT_TRUE(eventually([&] { return receiver->current_bitrate() == 1000000; }));
    receiver->on_player_event(stats_event(10, 5));
    EXPECT_EQ(sender->read_line(), control(2800000, true));
}

// What a sender's stream info does to the target: nothing at or below 0 (the profile's bitrate
// stands), a cap far above any profile.
struct SenderBitrateCase {
    const char* name;
    const char* bitrate;
    long long statistics_bitrate;  // in the next statistics CONTROL line
    long long first_cut;           // after one high-drop report
};
std::ostream& operator<<(std::ostream& out, const SenderBitrateCase& c) { return out << c.name; }

class SenderBitrate : public ReceiverFixture, public ::testing::WithParamInterface<SenderBitrateCase> {};

TEST_P(SenderBitrate, StaysInRangeAndNeverReachesTheSenderAsZeroOrLess) {
    const SenderBitrateCase& c = GetParam();
    auto sender = start_session();
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0,
                        text_bytes(std::string(R"({"width":1280,"height":720,"bitrate":)") + c.bitrate + "}"));
    // A packet after the 2-second interval runs the statistics cycle.
    std::this_thread::sleep_for(2100ms);
    sender->send_packet(protocol::TYPE_VIDEO_FRAME, 0, DELTA);
    const std::string statistics = sender->read_line();
    EXPECT_TRUE(statistics.starts_with("VISTREL/2 CONTROL {\"bitrate\":" + std::to_string(c.statistics_bitrate) +
                                       ",\"requestKeyFrame\":false,\"ping\":"))
        << statistics;
    EXPECT_TRUE(receiver->on_player_event(stats_event(100, 50)));
    EXPECT_EQ(sender->read_line(), control(c.first_cut, true));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderBitrate,
    ::testing::Values(SenderBitrateCase{"huge_negative", "-1e30", 8000000, 6240000},
                      SenderBitrateCase{"negative", "-5", 8000000, 6240000},
                      SenderBitrateCase{"zero", "0", 8000000, 6240000},
                      SenderBitrateCase{"huge", "1e30", 1000000000, 780000000},
                      SenderBitrateCase{"huge_text", "\"99999999999999999999\"", 1000000000, 780000000}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverFixture, QualityChangeReachesARunningSessionOnly) {
    const QualityChange idle = receiver->set_quality("ultra");
    EXPECT_FALSE(idle.active);
    EXPECT_EQ(idle.label, "超清");
    auto sender = start_session();
    const QualityChange change = receiver->set_quality("original");
    EXPECT_TRUE(change.active);
    EXPECT_EQ(sender->read_line(), control(24000000, true));
    EXPECT_EQ(receiver->current_profile()->key, "original");
    EXPECT_THROW(receiver->set_quality("4k"), InvalidValue);
}

TEST_F(ReceiverFixture, StreamingStatusAfterAQualityChangeCarriesTheNewChoice) {
    PageClient page(*hub);
    auto sender = start_session("Pad");
    receiver->set_quality("smooth");
    EXPECT_EQ(sender->read_line(), control(4500000, true));
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"width":1600,"height":1000,"fps":30})"));
    const auto status = page.read_text_containing("\"state\": \"streaming\"");
    ASSERT_TRUE(status);
    // Otherwise the page's selects would go back to the old choice on every stream info.
    EXPECT_NE(status->find("\"quality\": \"smooth\""), std::string::npos) << *status;
    EXPECT_NE(status->find("30 fps · 自动\""), std::string::npos) << "the detail keeps the session's profile: " << *status;
}

// The page's start: its decoder warming up lost most of a cycle's frames, and it asks for a key
// frame. The request reaches the sender at once, before any statistics cycle could carry it, and
// the start's losses cut nothing: the request is the first line, at the profile's bitrate.
TEST_F(ReceiverFixture, KeyFrameRequestFromThePageReachesTheSenderAndStartUpDropsCutNothing) {
    PageClient page(*hub);
    ASSERT_TRUE(page.read_text_containing("\"kind\": \"status\""));
    auto sender = start_session();
    sender->send_packet(protocol::TYPE_STREAM_INFO, 0, text_bytes(R"({"width":1280,"height":720,"fps":30})"));
    page.send_text(R"({"event":"player-stats","detail":{"received":30,"dropped":28,"rendered":2,"queue":0,"warmupDropped":28,"unshown":0}})");
    page.send_text(R"({"event":"key-frame-request","detail":""})");
    EXPECT_EQ(sender->read_line(), control(8000000, true));
    EXPECT_EQ(receiver->current_bitrate(), 8000000);
}

// Drops of the decoder's warm-up are taken out of both counts; what is left is judged as ever. A
// key-frame request after each report shows the target it left.
struct WarmupCase {
    const char* name;
    long long received, dropped, warmup_dropped;
    std::vector<std::string> lines;
};
std::ostream& operator<<(std::ostream& out, const WarmupCase& c) { return out << c.name; }

class WarmupDrops : public ReceiverFixture, public ::testing::WithParamInterface<WarmupCase> {};

TEST_P(WarmupDrops, CountNeitherAsReceivedNorAsDropped) {
    const WarmupCase& c = GetParam();
    auto sender = start_session();
    EXPECT_TRUE(receiver->on_player_event(stats_event(c.received, c.dropped, c.warmup_dropped)));
    EXPECT_TRUE(receiver->on_player_event(KEY_FRAME_REQUEST));
    for (const std::string& line : c.lines) EXPECT_EQ(sender->read_line(), line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WarmupDrops,
    ::testing::Values(
        WarmupCase{"all_lost_warming_up", 60, 60, 60, {control(8000000, true)}},
        WarmupCase{"the_rest_without_loss", 100, 10, 10, {control(8000000, true)}},
        // 8 of the 90 frames received warm: 0.089, a cut.
        WarmupCase{"the_rest_with_losses", 100, 18, 10, {control(6240000, true), control(6240000, true)}},
        // Warm-up drops beyond the drops are read as all of them.
        WarmupCase{"more_than_dropped", 100, 5, 50, {control(8000000, true)}},
        WarmupCase{"none", 100, 8, 0, {control(6240000, true), control(6240000, true)}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReceiverFixture, EventsOutsideASessionOrMalformedChangeNothing) {
    EXPECT_TRUE(receiver->on_player_event(stats_event(10, 9)));  // no session: ignored
    auto sender = start_session();
    EXPECT_TRUE(receiver->on_player_event(Json::parse(R"({"event":"error","detail":"x"})")));
    EXPECT_TRUE(receiver->on_player_event(Json::parse(R"({"event":"player-stats","detail":"x"})")));
    EXPECT_FALSE(receiver->on_player_event(Json::parse(R"({"event":"player-stats","detail":{"received":"many"}})")));
    EXPECT_FALSE(receiver->on_player_event(
        Json::parse(R"({"event":"player-stats","detail":{"received":9,"dropped":9,"warmupDropped":"all"}})")));
    EXPECT_EQ(receiver->current_bitrate(), 8000000);
}
