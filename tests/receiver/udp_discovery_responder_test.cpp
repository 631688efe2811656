// The UDP discovery responder on an ephemeral loopback port.
#include "receiver/udp_discovery_responder.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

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

// An asker is an address and a port: another port at the same address is another asker.
TEST_F(UdpResponderTest, OneReplyWaitsPerAskerAndOthersAreNotHeldBack) {
    UdpAsker repeating;
    for (int i = 0; i < 20; ++i) repeating.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    UdpAsker same_address, other("127.0.0.2");
    same_address.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    other.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    ASSERT_TRUE(other.receive()) << "a question from another address is answered";
    ASSERT_TRUE(same_address.receive()) << "a question from another port of the repeating address is answered";
    ASSERT_TRUE(repeating.receive());
    EXPECT_FALSE(repeating.receive(1s)) << "questions asked while its reply waited get none of their own";
    EXPECT_EQ(built.load(), 3);
    // Once its reply is out, the asker is answered again.
    repeating.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    EXPECT_TRUE(repeating.receive());
}

// Forty ports of one address asking at once hold only that address's share of the waiting
// replies; the rest of them wait in vain, and another address still finds a place.
TEST_F(UdpResponderTest, OneAddressHoldsOnlyItsShareOfTheWaitingReplies) {
    std::vector<std::unique_ptr<UdpAsker>> ports;
    for (int i = 0; i < 40; ++i) ports.push_back(std::make_unique<UdpAsker>());
    for (auto& port : ports) port->ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    UdpAsker other("127.0.0.2");
    other.ask("VISTREL_DISCOVER/2", "127.0.0.1", responder.port());
    ASSERT_TRUE(other.receive());
    std::this_thread::sleep_for(500ms);  // past every pause of the replies planned with it
    std::size_t answered = 0;
    for (auto& port : ports) answered += port->receive(1ms) ? 1 : 0;
    EXPECT_GE(answered, 1u);
    // A reply due while the burst is still being sent frees a place: some slack over one share.
    EXPECT_LE(answered, 2 * DISCOVERY_PENDING_PER_ADDRESS);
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
