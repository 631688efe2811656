// The UDP discovery responder on an ephemeral loopback port.
#include "receiver/udp_discovery_responder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.hpp"
#include "support/poll.hpp"
#include "udp_asker.hpp"

using namespace vistrel;
using namespace vistrel::testing;
using namespace std::chrono_literals;

namespace {

// Every reply is numbered by the factory, so a test can tell which question was answered.
class UdpResponderTest : public ::testing::Test {
protected:
    void SetUp() override {
        thread = std::thread([this] { responder.serve(); });
        for (int i = 0; i < 1000 && !responder.is_listening(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(responder.is_listening());
    }
    void TearDown() override {
        stop.set();
        responder.shutdown();
        thread.join();
    }
    static std::string line(int number) { return "VISTREL_HERE/2 {\"n\":" + std::to_string(number) + "}"; }

    LogCapture logs;
    Event stop;
    std::atomic<int> built{0};
    UdpDiscoveryResponder responder{stop, [this] { return line(++built); }, "127.0.0.1", 0};
    std::thread thread;
};

TEST_F(UdpResponderTest, AnswersAtTheAskersPortWithTheCurrentLine) {
    // The line follows the socket's opening by a moment.
    EXPECT_TRUE(poll_until([this] { return logs.contains("UDP discovery listening on " + std::to_string(responder.port())); }));
    UdpAsker first, second("127.0.0.2");  // one reply waits per asking address
    first.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    second.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    const auto one = first.receive();
    const auto two = second.receive();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->text, line(1) + "\n");  // built afresh for every question, ends in LF
    EXPECT_EQ(two->text, line(2) + "\n");
    EXPECT_EQ(one->sender.port(), responder.port());
}

struct QuestionCase {
    const char* name;
    std::string payload;
    bool answered;
};
std::ostream& operator<<(std::ostream& out, const QuestionCase& c) { return out << c.name; }

class UdpQuestions : public UdpResponderTest, public ::testing::WithParamInterface<QuestionCase> {};

// A probe question first, then a plain one from another address. Replies are built in arrival
// order, so the plain one's reply number says whether the probe was answered.
TEST_P(UdpQuestions, AnswersExactlyTheDiscoveryRequest) {
    const QuestionCase& c = GetParam();
    UdpAsker probe, witness("127.0.0.2");
    probe.ask(c.payload, "127.0.0.1", responder.port());
    witness.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    const auto witnessed = witness.receive();
    ASSERT_TRUE(witnessed) << "the responder stopped answering";
    EXPECT_EQ(witnessed->text, line(c.answered ? 2 : 1) + "\n");
    if (c.answered) {
        const auto reply = probe.receive();
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->text, line(1) + "\n");
    }
}

std::string padded(std::size_t size) {
    std::string payload = "VISTREL_DISCOVER/2";
    return payload + std::string(size - payload.size(), ' ');
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UdpQuestions,
    ::testing::Values(QuestionCase{"plain", "VISTREL_DISCOVER/2", true},
                      QuestionCase{"crlf", "VISTREL_DISCOVER/2\r\n", true},
                      QuestionCase{"spaces_around", "  VISTREL_DISCOVER/2 \t ", true},
                      QuestionCase{"invalid_utf8_byte_dropped", "VISTREL_DISCOVER/2\xFF", true},
                      QuestionCase{"padded_to_the_limit", padded(DISCOVERY_DATAGRAM_LIMIT), true},
                      QuestionCase{"lower_case", "vistrel_discover/2", false},
                      QuestionCase{"other_version", "VISTREL_DISCOVER/3", false},
                      QuestionCase{"trailing_word", "VISTREL_DISCOVER/2 please", false},
                      QuestionCase{"empty", "", false},
                      QuestionCase{"oversize_garbage", std::string(3000, 'x'), false},
                      QuestionCase{"oversize_padded_request", padded(DISCOVERY_DATAGRAM_LIMIT + 1), false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UdpResponderTest, OneReplyWaitsPerAddressAndOthersAreNotHeldBack) {
    UdpAsker repeating;
    for (int i = 0; i < 20; ++i) repeating.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    UdpAsker other("127.0.0.2");
    other.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    ASSERT_TRUE(other.receive()) << "a question from another address is answered";
    ASSERT_TRUE(repeating.receive());
    EXPECT_FALSE(repeating.receive(1s)) << "questions asked while its reply waited get none of their own";
    EXPECT_EQ(built.load(), 2);
    // Once its reply is out, the address is answered again.
    repeating.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    EXPECT_TRUE(repeating.receive());
}

TEST(UdpResponder, AnUnusablePortEndsServeAtOnce) {
    LogCapture logs;
    boost::asio::io_context io;
    boost::asio::ip::udp::socket holder(io);  // no address reuse: nobody else may bind the port
    holder.open(boost::asio::ip::udp::v4());
    holder.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});

    Event stop;
    UdpDiscoveryResponder responder(stop, [] { return std::string("x"); }, "127.0.0.1", holder.local_endpoint().port());
    responder.serve();  // returns without the stop event
    EXPECT_FALSE(responder.is_listening());
    EXPECT_TRUE(logs.contains("ERROR"));
    EXPECT_TRUE(logs.contains("UDP discovery failed"));
}

TEST(UdpResponder, ShutdownEndsServeWithoutTheStopEvent) {
    Event stop;
    UdpDiscoveryResponder responder(stop, [] { return std::string("x"); }, "127.0.0.1", 0);
    std::thread thread([&] { responder.serve(); });
    for (int i = 0; i < 1000 && !responder.is_listening(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(responder.is_listening());
    responder.shutdown();
    thread.join();
    EXPECT_FALSE(responder.is_listening());
    responder.shutdown();  // idempotent
}

}  // namespace
