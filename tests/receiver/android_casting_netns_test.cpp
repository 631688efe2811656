// Android casting end to end inside a network namespace: the real session port, the real
// interface list, the sender simulator streaming ten seconds of 720p30 H.264 made by x264, and a
// page client that must receive every packet byte-exact.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "frame_source.hpp"
#include "platform/process.hpp"
#include "receiver_fixture.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::testing;

namespace {

constexpr int FPS = 30;

std::string frame_message(std::uint8_t type, std::uint64_t pts, const std::vector<std::uint8_t>& payload) {
    std::string out(1, static_cast<char>(type));
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((pts >> shift) & 0xFF);
    out.append(payload.begin(), payload.end());
    return out;
}

// The frame messages a page must see for `clip`, worked out from the Annex-B file itself.
std::vector<std::string> expected_frames(const fs::path& clip) {
    std::vector<std::string> frames;
    sender::FileFrames source(clip, false);
    std::vector<std::uint8_t> last_config;
    std::uint64_t frame = 0;
    while (auto unit = source.next()) {
        const auto pts = frame * 1'000'000 / FPS;
        const auto config = unit->parameter_sets();
        if (!config.empty() && config != last_config) {
            frames.push_back(frame_message(FRAME_CONFIG, pts, config));
            last_config = config;
        }
        auto payload = unit->frame_payload();
        if (unit->is_idr()) payload.insert(payload.begin(), last_config.begin(), last_config.end());
        frames.push_back(frame_message(unit->is_idr() ? FRAME_KEY : FRAME_DELTA, pts, payload));
        ++frame;
    }
    return frames;
}

}  // namespace

TEST(AndroidCasting, TenSecondsOf720pReachThePageByteExact) {
    if (!std::getenv("VISTREL_NETNS")) GTEST_SKIP() << "runs inside run-in-netns only";
    TempDir dir;
    LogCapture logs;
    const fs::path clip = dir / "clip.h264";
    const auto made = platform::run_tool(
        "/usr/bin/ffmpeg",
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30", "-t", "10",
         "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "60", "-pix_fmt",
         "yuv420p", "-bsf:v", "h264_mp4toannexb", "-f", "h264", clip.string()});
    ASSERT_EQ(made.exit_code, 0) << made.error_output;
    const std::vector<std::string> expected = expected_frames(clip);
    ASSERT_GT(expected.size(), 300u);

    SettingsStore settings(dir / "settings.json");
    PlayerHub hub(0);
    SessionArbiter arbiter(dir.path());
    ConnectionApprovalManager approval(hub);
    VistrelReceiver receiver(hub, settings, arbiter, approval);  // real port, real interfaces
    approval.set_notification_handler([&approval](const PendingApproval& pending) {
        approval.respond(pending.token, true);
    });
    receiver.start();
    ASSERT_TRUE(hub.wait_listening(5s));
    ASSERT_TRUE(eventually([&] { return receiver.is_video_listening(); }));
    ASSERT_EQ(receiver.addresses(), std::vector<std::string>{"192.168.1.20"});

    PageClient page(hub);
    platform::ProcessOptions merged;
    merged.merge_error_output = true;
    const auto sender = platform::start_process(
        VISTREL_SENDER, {"--host", "192.168.1.20", "--file", clip.string(), "--fps", "30", "--device-name", "测试平板"},
        merged);

    std::vector<std::string> frames;
    int stats_messages = 0;
    bool measured_latency = false;
    std::optional<std::string> ended;
    while (!ended) {
        const auto message = page.read(15s);
        ASSERT_TRUE(message) << "the page stopped hearing from the hub";
        if (message->binary) {
            frames.push_back(message->data);
        } else if (message->data.find("\"kind\": \"stream-stats\"") != std::string::npos) {
            ++stats_messages;
            measured_latency = measured_latency || message->data.find("\"latencyMs\": -1.0") == std::string::npos;
        } else if (message->data.find("投屏已结束") != std::string::npos) {
            ended = message->data;
        }
    }
    std::string sender_output;
    while (auto line = sender->read_line()) sender_output += *line + "\n";
    EXPECT_EQ(sender->wait(10s), 0) << sender_output;

    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], expected[i]) << "frame message " << i;
    EXPECT_GE(stats_messages, 4);  // one per two seconds of streaming
    EXPECT_TRUE(measured_latency);
    EXPECT_NE(ended->find("\"detail\": \"测试平板 已断开，可重新连接\""), std::string::npos) << *ended;
    EXPECT_TRUE(std::regex_search(sender_output, std::regex("ping [0-9]+ answered"))) << sender_output;
    EXPECT_FALSE(fs::exists(dir / "session.lock"));
    EXPECT_TRUE(logs.contains("Session accepted device=测试平板 source="));

    approval.shutdown();
    receiver.shutdown();
}
