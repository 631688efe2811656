// The sender simulator against a fake receiver on 127.0.0.1 (ephemeral ports): what it writes
// on the wire, packet by packet, and how it answers pings and replies.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>

#include "options.hpp"
#include "receiver/protocol.hpp"
#include "session.hpp"
#include "support/temp_dir.hpp"

namespace vistrel::sender {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using boost::system::error_code;

constexpr auto DEADLINE = std::chrono::seconds(20);

struct Packet {
    protocol::PacketHeader header;
    std::string payload;
};

// Runs one pending operation of `io` to its end; fails the test (by throwing) at the deadline.
void complete(net::io_context& io, const bool& done, const char* what) {
    io.restart();
    io.run_for(DEADLINE);
    if (!done) throw std::runtime_error(std::string("timed out: ") + what);
}

class FakeReceiver {
public:
    FakeReceiver() : _acceptor(_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {}

    unsigned short port() const { return _acceptor.local_endpoint().port(); }

    void accept() {
        _peer = tcp::socket(_io);
        _buffered.clear();
        bool done = false;
        _acceptor.async_accept(_peer, [&](error_code error) {
            if (error) throw boost::system::system_error(error);
            done = true;
        });
        complete(_io, done, "accept");
    }

    // One line without its LF; empty when the sender closed first.
    std::string read_line() {
        bool done = false;
        error_code error;
        std::size_t size = 0;
        net::async_read_until(_peer, net::dynamic_buffer(_buffered), '\n', [&](error_code e, std::size_t n) {
            error = e, size = n, done = true;
        });
        complete(_io, done, "line");
        if (error) return {};
        std::string line = _buffered.substr(0, size - 1);
        _buffered.erase(0, size);
        return line;
    }

    Packet read_packet() {
        const std::string head = _read_exact(protocol::HEADER);
        Packet packet;
        packet.header = protocol::parse_header(std::span<const std::uint8_t, protocol::HEADER>(
            reinterpret_cast<const std::uint8_t*>(head.data()), protocol::HEADER));
        packet.payload = _read_exact(packet.header.length);
        return packet;
    }

    void write(const std::string& text) { net::write(_peer, net::buffer(text)); }
    void close() {
        error_code ignored;
        _peer.shutdown(tcp::socket::shutdown_both, ignored);
        _peer.close(ignored);
    }

private:
    std::string _read_exact(std::size_t size) {
        if (_buffered.size() < size) {
            bool done = false;
            error_code error;
            net::async_read(_peer, net::dynamic_buffer(_buffered), net::transfer_at_least(size - _buffered.size()),
                            [&](error_code e, std::size_t) { error = e, done = true; });
            complete(_io, done, "packet");
            if (error) throw boost::system::system_error(error, "packet");
        }
        std::string out = _buffered.substr(0, size);
        _buffered.erase(0, size);
        return out;
    }

    net::io_context _io;
    tcp::acceptor _acceptor;
    tcp::socket _peer{_io};
    std::string _buffered;
};

// The simulator on a thread of the test, with the command line a user would type.
std::future<int> start_sender(std::vector<std::string> arguments) {
    const ParsedOptions parsed = parse_options(arguments);
    if (!parsed.options) throw std::runtime_error("bad options: " + parsed.message);
    return std::async(std::launch::async, [options = *parsed.options] { return run_sender(options); });
}

int finished(std::future<int>& sender) {
    if (sender.wait_for(DEADLINE) != std::future_status::ready) throw std::runtime_error("sender hangs");
    return sender.get();
}

const std::string READY_AUTO = protocol::ready_line(*find_profile("auto"));

bool has_nal(const std::string& annex_b, std::uint8_t type) {
    for (std::size_t i = 0; i + 4 < annex_b.size(); ++i)
        if (annex_b.compare(i, 3, std::string("\0\0\1", 3)) == 0 && (annex_b[i + 3] & 0x1F) == type) return true;
    return false;
}

class SenderSimulatorTest : public ::testing::Test {
protected:
    // One second of 320x180 at 30 fps, a key frame every 15 frames, no B-frames (decode order is
    // presentation order, as from a phone's encoder). 180 is not a multiple of 16: the SPS crops.
    static void SetUpTestSuite() {
        media = new testing::TempDir();
        const std::string command =
            "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=320x180:rate=30 -t 1 "
            "-c:v libx264 -bf 0 -x264-params keyint=15:min-keyint=15:scenecut=0 "
            "-bsf:v h264_mp4toannexb -f h264 '" + clip().string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << "ffmpeg could not make the test clip";
    }
    static void TearDownTestSuite() {
        delete media;
        media = nullptr;
    }
    static std::filesystem::path clip() { return *media / "clip.h264"; }

    FakeReceiver receiver;
    std::string port = std::to_string(receiver.port());

    static testing::TempDir* media;
};

testing::TempDir* SenderSimulatorTest::media = nullptr;

TEST_F(SenderSimulatorTest, SendsHelloThenStreamInfoConfigKeyAndDeltaFramesThenEnd) {
    auto sender = start_sender({"--host", "127.0.0.1", "--port", port, "--file", clip().string(), "--fast",
                                "--device-name", "测试 平板", "--source-size", "720x1600"});
    receiver.accept();
    const Json hello = Json::parse(receiver.read_line());
    EXPECT_EQ(hello, Json::parse(R"({"type":"hello","protocol":2,"codec":"h264","deviceName":"测试 平板",)"
                                 R"("sourceWidth":720,"sourceHeight":1600})"));
    receiver.write(READY_AUTO);

    std::vector<Packet> packets;
    do packets.push_back(receiver.read_packet());
    while (packets.back().header.type != protocol::TYPE_END && packets.size() < 100);
    receiver.close();  // as the receiver does after END
    EXPECT_EQ(finished(sender), EXIT_DONE);

    ASSERT_EQ(packets.size(), 1 + 1 + 30 + 1u);  // stream info, configuration, 30 frames, END
    EXPECT_EQ(packets[0].header.type, protocol::TYPE_STREAM_INFO);
    EXPECT_EQ(Json::parse(packets[0].payload),
              Json::parse(R"({"width":320,"height":180,"fps":30,"bitrate":8000000})"));

    const Packet& config = packets[1];
    EXPECT_EQ(config.header.type, protocol::TYPE_CONFIG);
    EXPECT_EQ(config.payload.substr(0, 5), std::string("\0\0\0\1\x67", 5));  // SPS first
    EXPECT_TRUE(has_nal(config.payload, 8));                                // then PPS
    EXPECT_FALSE(has_nal(config.payload, 5));

    for (int frame = 0; frame < 30; ++frame) {
        const Packet& packet = packets[2 + frame];
        const bool key = frame % 15 == 0;
        EXPECT_EQ(packet.header.type, key ? protocol::TYPE_KEY_FRAME : protocol::TYPE_VIDEO_FRAME) << frame;
        EXPECT_EQ(packet.header.pts, frame * 1'000'000ull / 30) << frame;
        EXPECT_EQ(has_nal(packet.payload, 5), key) << frame;
        EXPECT_FALSE(has_nal(packet.payload, 7)) << frame;  // parameter sets travel apart
    }
    EXPECT_EQ(config.header.pts, 0u);
    EXPECT_EQ(packets.back().header.length, 0u);
}

// The first SPS of an Annex-B payload (header byte included).
Bytes first_sps(const std::string& annex_b) {
    NalReader reader;
    reader.feed({reinterpret_cast<const std::uint8_t*>(annex_b.data()), annex_b.size()});
    reader.finish();
    while (auto nal = reader.next())
        if (nal->type() == NAL_SPS) return nal->bytes;
    return {};
}

TEST_F(SenderSimulatorTest, RewritesTheReorderRestrictionOfEverySpsWhenAsked) {
    struct Case {
        const char* mode;
        ReorderRestriction expected;  // x264 writes max_num_reorder_frames 0 itself, 3 reference frames
    };
    for (const Case& c : {Case{"strip", {false, 0, 0}}, Case{"zero", {true, 0, 3}}}) {
        auto sender = start_sender({"--host", "127.0.0.1", "--port", port, "--file", clip().string(), "--fast",
                                    "--sps-reorder", c.mode});
        receiver.accept();
        receiver.read_line();
        receiver.write(READY_AUTO);
        std::string stream;
        int configs = 0;
        for (Packet packet = receiver.read_packet(); packet.header.type != protocol::TYPE_END;
             packet = receiver.read_packet()) {
            if (packet.header.type == protocol::TYPE_CONFIG) {
                ++configs;
                EXPECT_EQ(sps_reorder_restriction(first_sps(packet.payload)), c.expected) << c.mode;
            }
            if (packet.header.type != protocol::TYPE_STREAM_INFO) stream += packet.payload;
        }
        receiver.close();
        EXPECT_EQ(finished(sender), EXIT_DONE);
        EXPECT_EQ(configs, 1) << c.mode;

        // Another decoder reads every picture of the rewritten stream.
        const auto file = *media / (std::string(c.mode) + ".h264");
        std::ofstream(file, std::ios::binary) << stream;
        const std::string count_command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 '" + file.string() + "'";
        std::unique_ptr<FILE, int (*)(FILE*)> probe(popen(count_command.c_str(), "r"), pclose);
        ASSERT_TRUE(probe);
        char counted[32] = {};
        ASSERT_TRUE(std::fgets(counted, sizeof counted, probe.get())) << c.mode;
        EXPECT_EQ(std::string(counted), "30\n") << c.mode;
    }
}

TEST_F(SenderSimulatorTest, AnswersPingsBeyond2To53DigitForDigit) {
    auto sender = start_sender({"--host", "127.0.0.1", "--port", port, "--file", clip().string(), "--loop"});
    receiver.accept();
    receiver.read_line();
    receiver.write(READY_AUTO);
    EXPECT_EQ(receiver.read_packet().header.type, protocol::TYPE_STREAM_INFO);

    // 2^53 + 1 does not survive a double; the largest 64-bit value must not overflow either.
    for (const std::string ping : {"9007199254740993", "18446744073709551615"}) {
        receiver.write("VISTREL/2 CONTROL {\"bitrate\":8000000,\"requestKeyFrame\":false,\"ping\":" + ping + "}\n");
        std::optional<Packet> pong;
        for (int i = 0; i < 600 && !pong; ++i) {
            Packet packet = receiver.read_packet();
            if (packet.header.type == protocol::TYPE_PONG) pong = std::move(packet);
        }
        ASSERT_TRUE(pong.has_value()) << ping;
        EXPECT_EQ(pong->payload, ping);
    }
    receiver.close();
    EXPECT_EQ(finished(sender), EXIT_RECEIVER_ENDED);
}

TEST_F(SenderSimulatorTest, PrintsTheReplyAndEndsWithTheMatchingStatus) {
    struct Case {
        const char* reply;  // nullptr: close without a reply
        int status;
    };
    const Case cases[] = {
        {"VISTREL/2 UNSUPPORTED\n", EXIT_REFUSED},
        {"VISTREL/2 BUSY\n", EXIT_REFUSED},
        {"VISTREL/2 DENIED\n", EXIT_REFUSED},
        {nullptr, EXIT_NO_REPLY},
        {READY_AUTO.c_str(), EXIT_DONE},
    };
    for (const auto& c : cases) {
        auto sender = start_sender({"--host", "127.0.0.1", "--port", port, "--print-reply-only",
                                    "--protocol", "\"two\"", "--codec", "H264", "--source-size", "2x8192"});
        receiver.accept();
        const Json hello = Json::parse(receiver.read_line());
        EXPECT_EQ(hello["protocol"], "two");
        EXPECT_EQ(hello["codec"], "H264");
        EXPECT_EQ(hello["sourceHeight"], 8192);
        if (c.reply) receiver.write(c.reply);
        // After READY the sender ends the session properly.
        if (c.status == EXIT_DONE) {
            EXPECT_EQ(receiver.read_packet().header.type, protocol::TYPE_END);
        }
        receiver.close();
        EXPECT_EQ(finished(sender), c.status) << (c.reply ? c.reply : "no reply");
    }
}

TEST_F(SenderSimulatorTest, LeavesTheProtocolOutWhenAskedTo) {
    auto sender = start_sender({"--host", "127.0.0.1", "--port", port, "--print-reply-only", "--protocol", "none"});
    receiver.accept();
    EXPECT_FALSE(Json::parse(receiver.read_line()).contains("protocol"));
    receiver.write("VISTREL/2 UNSUPPORTED\n");
    EXPECT_EQ(finished(sender), EXIT_REFUSED);
}

TEST_F(SenderSimulatorTest, LiveEncoderFitsTheProfileAndRestartsAtACommandedBitrate) {
    auto sender = start_sender({"--host", "127.0.0.1", "--port", port, "--live", "160x120@30"});
    receiver.accept();
    EXPECT_EQ(Json::parse(receiver.read_line())["sourceWidth"], 160);
    receiver.write(R"(VISTREL/2 READY {"quality":"tiny","label":"小","maxDimension":80,)"
                   R"("bitrate":400000,"fps":30,"adaptive":true})" "\n");

    const auto next_of_type = [&](std::uint8_t type) {
        for (int i = 0; i < 300; ++i) {
            Packet packet = receiver.read_packet();
            if (packet.header.type == type) return packet;
        }
        throw std::runtime_error("no packet of type " + std::to_string(type));
    };
    EXPECT_EQ(Json::parse(next_of_type(protocol::TYPE_STREAM_INFO).payload),
              Json::parse(R"({"width":80,"height":60,"fps":30,"bitrate":400000})"));
    next_of_type(protocol::TYPE_KEY_FRAME);

    receiver.write("VISTREL/2 CONTROL {\"bitrate\":250000,\"requestKeyFrame\":true}\n");
    EXPECT_EQ(Json::parse(next_of_type(protocol::TYPE_STREAM_INFO).payload)["bitrate"], 250000);
    // The new encoder's first picture is a key frame, behind its parameter sets if they changed.
    Packet after = receiver.read_packet();
    if (after.header.type == protocol::TYPE_CONFIG) after = receiver.read_packet();
    EXPECT_EQ(after.header.type, protocol::TYPE_KEY_FRAME);
    receiver.close();
    EXPECT_EQ(finished(sender), EXIT_RECEIVER_ENDED);
}

std::string answer_with_port(unsigned short port) {
    return "VISTREL_HERE/2 {\"id\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"name\":\"书房\",\"port\":" +
           std::to_string(port) + ",\"protocol\":2,\"codec\":\"h264\"}\n";
}

TEST_F(SenderSimulatorTest, DiscoversByUdpAndConnectsToTheAnswersSourceAndPort) {
    net::io_context io;
    udp::socket responder(io, udp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    auto sender = start_sender({"--discover-udp", "127.0.0.1:" + std::to_string(responder.local_endpoint().port()),
                                "--print-reply-only"});
    std::array<char, 512> datagram;
    udp::endpoint from;
    std::size_t size = 0;
    bool done = false;
    responder.async_receive_from(net::buffer(datagram), from, [&](error_code error, std::size_t n) {
        EXPECT_FALSE(error);
        size = n, done = true;
    });
    complete(io, done, "discovery question");
    EXPECT_TRUE(protocol::is_discovery_datagram(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(datagram.data()), size)));
    responder.send_to(net::buffer(answer_with_port(receiver.port())), from);

    receiver.accept();
    EXPECT_EQ(Json::parse(receiver.read_line())["type"], "hello");
    receiver.write("VISTREL/2 DENIED\n");
    EXPECT_EQ(finished(sender), EXIT_REFUSED);
}

TEST_F(SenderSimulatorTest, DiscoversOverTcpThenOpensTheSession) {
    auto sender = start_sender({"--discover-tcp", "--host", "127.0.0.1", "--port", port, "--print-reply-only"});
    receiver.accept();
    EXPECT_EQ(receiver.read_line(), "VISTREL_DISCOVER/2");
    receiver.write(answer_with_port(receiver.port()));
    receiver.close();

    receiver.accept();
    EXPECT_EQ(Json::parse(receiver.read_line())["type"], "hello");
    receiver.write("VISTREL/2 BUSY\n");
    EXPECT_EQ(finished(sender), EXIT_REFUSED);
}

}  // namespace
}  // namespace vistrel::sender
