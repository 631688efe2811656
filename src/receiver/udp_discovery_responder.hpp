// UdpDiscoveryResponder: answers the senders' discovery question on UDP 45879 with the receiver's
// discovery line, unicast to the asker, each after a random 20-180 ms pause.
//
// The pauses run on a schedule, not on the receiving thread: a question is read at once and its
// reply planned; replies go out when due, at least DISCOVERY_REPLY_SPACING apart, so the output
// stays bounded whoever asks. At most one reply waits per asking address and at most
// DISCOVERY_PENDING_LIMIT in all. Askers are served by how often they asked in the last second or
// two and, between those that asked alike, by when they were last answered: of the replies that
// are due, the one to the address first in that order goes first, and when the table is full a
// question from an address ahead of the last planned one takes its place. So a sender that asks
// now and then is answered at once however many addresses keep asking, and hosts that ask as
// rarely, from however many addresses, are answered in turn.
//
// Owns one UDP socket, created, read and closed by the thread that runs serve() ("VistrelDiscovery").
// shutdown() (main thread, after the receiver's stop event is set) shuts the socket down, which
// wakes the waiting read; is_listening() and port() are safe from any thread (self-check, tests).
// Locks: _socket_lock, a leaf, never held while reading, sleeping or calling the response factory.
// The response factory takes the receiver's network_lock; no lock of this class is held then.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/event.hpp"
#include "receiver/protocol.hpp"

namespace vistrel {

inline constexpr std::size_t DISCOVERY_DATAGRAM_LIMIT = 2048;
inline constexpr std::chrono::milliseconds DISCOVERY_RECEIVE_TIMEOUT{800};
inline constexpr double DISCOVERY_MIN_DELAY_SECONDS = 0.02;
inline constexpr double DISCOVERY_MAX_DELAY_SECONDS = 0.18;
inline constexpr std::chrono::milliseconds DISCOVERY_REPLY_SPACING{20};
inline constexpr std::size_t DISCOVERY_PENDING_LIMIT = 32;
// Addresses whose last answer and questions are remembered; beyond it the ones heard from longest
// ago are forgotten.
inline constexpr std::size_t DISCOVERY_ANSWERED_MEMORY = 4096;
// Questions are counted per address in windows of this length (the current and the one before).
inline constexpr std::chrono::milliseconds DISCOVERY_QUESTION_WINDOW{1000};

class UdpDiscoveryResponder {
public:
    // The discovery line, without its line end.
    using ResponseFactory = std::function<std::string()>;

    // Opens nothing. Port 0 binds any free port (tests).
    UdpDiscoveryResponder(const Event& stop_event, ResponseFactory response_factory,
                          std::string bind_address = "0.0.0.0",
                          unsigned short port = protocol::UDP_DISCOVERY_PORT);
    ~UdpDiscoveryResponder();
    UdpDiscoveryResponder(const UdpDiscoveryResponder&) = delete;
    UdpDiscoveryResponder& operator=(const UdpDiscoveryResponder&) = delete;

    // Thread body: binds, then answers until the stop event is set or shutdown() is called.
    // Returns at once when the port cannot be bound ("UDP discovery failed").
    void serve();
    // Ends serve(); idempotent, errors ignored.
    void shutdown();

    // True while the socket is bound and not shut down.
    bool is_listening() const;
    // The bound port, 0 until bound.
    unsigned short port() const { return _bound_port.load(); }

private:
    using Clock = std::chrono::steady_clock;
    struct PlannedReply {
        boost::asio::ip::udp::endpoint asker;
        std::string reply;
        Clock::time_point due;
    };
    struct Asker {
        Clock::time_point answered = Clock::time_point::min();  // min: never
        Clock::time_point heard;                                 // the last question
        Clock::time_point window_start;
        unsigned questions = 0;  // in the window from window_start
        unsigned earlier = 0;    // in the window before it
    };
    // Lower goes first: fewer questions lately, then answered longer ago.
    using Priority = std::pair<unsigned, Clock::time_point>;
    bool _open();
    void _answer_loop();
    // Reads every datagram waiting now and plans a reply for each new question.
    void _read_questions(std::vector<PlannedReply>& planned, const std::function<std::chrono::milliseconds()>& pause);
    // Sends the due reply to the address first in the order above; false when none is due.
    bool _send_due(std::vector<PlannedReply>& planned);
    Priority _priority(const boost::asio::ip::address& address) const;
    Asker& _asker(const boost::asio::ip::address& address, Clock::time_point now);
    void _note_question(const boost::asio::ip::address& address);
    void _note_answered(const boost::asio::ip::address& address);
    void _close();
    bool _shutting_down() const;

    const Event& _stop_event;
    const ResponseFactory _response_factory;
    const std::string _bind_address;
    const unsigned short _port;

    boost::asio::io_context _io;
    mutable std::mutex _socket_lock;  // guards _socket (presence, open state) and _shut_down
    std::unique_ptr<boost::asio::ip::udp::socket> _socket;
    bool _shut_down = false;
    std::atomic<unsigned short> _bound_port{0};
    // The serving thread's only.
    std::map<boost::asio::ip::address, Asker> _askers;
};

}  // namespace vistrel
