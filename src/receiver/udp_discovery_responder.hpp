// UdpDiscoveryResponder: answers the senders' discovery question on UDP 45879 with the receiver's
// discovery line, unicast to the asker, each after a random 20-180 ms pause.
//
// The pauses run on a schedule, not on the receiving thread: a question is read at once and its
// reply planned; replies go out when due, at least DISCOVERY_REPLY_SPACING apart, so the output
// stays bounded whoever asks. An asker is an address and port: a question forged from a sender's
// address at another port neither takes that sender's reply nor counts against it. At most one
// reply waits per asker, DISCOVERY_PENDING_PER_ADDRESS per address and DISCOVERY_PENDING_LIMIT in
// all. A question is ranked when it arrives, and later questions never rank it down: an asker's
// first question in DISCOVERY_QUIET goes first (a sender opening its list asks from a new socket;
// a crowd that keeps asking cannot look new), then the one that asked least lately, then the one
// answered longest ago, then the earlier. Of the replies that are due the best ranked goes first,
// and a full table (or an address's full share) gives the place of its worst to a better newcomer.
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
#include <tuple>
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
// So one address, whatever ports it forges, holds only a few places and a few replies a pause.
inline constexpr std::size_t DISCOVERY_PENDING_PER_ADDRESS = 4;
// Askers whose last answer and questions are remembered; beyond it the ones heard from longest
// ago are forgotten.
inline constexpr std::size_t DISCOVERY_ANSWERED_MEMORY = 4096;
// Questions are counted per asker in windows of this length (the current and the one before).
inline constexpr std::chrono::milliseconds DISCOVERY_QUESTION_WINDOW{1000};
// An asker not heard for this long asks anew: its question goes before every repeated one.
inline constexpr std::chrono::seconds DISCOVERY_QUIET{10};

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
    using Endpoint = boost::asio::ip::udp::endpoint;
    // Lower goes first: (asked before within DISCOVERY_QUIET, questions lately, answered, asked).
    using Priority = std::tuple<bool, unsigned, Clock::time_point, Clock::time_point>;
    struct PlannedReply {
        Endpoint asker;
        std::string reply;
        Clock::time_point due;
        Priority priority;  // fixed when the question arrived
    };
    struct Asker {
        Clock::time_point answered = Clock::time_point::min();  // min: never
        Clock::time_point heard = Clock::time_point::min();     // the last question
        Clock::time_point window_start;
        unsigned questions = 0;  // in the window from window_start
        unsigned earlier = 0;    // in the window before it
    };
    bool _open();
    void _answer_loop();
    // Reads every datagram waiting now and plans a reply for each new question.
    void _read_questions(std::vector<PlannedReply>& planned, const std::function<std::chrono::milliseconds()>& pause);
    // Removes the worst planned reply ranked after `priority` where the address's share or the
    // table is full; false when the newcomer ranks after them and gets no place.
    static bool _make_room(std::vector<PlannedReply>& planned, const Endpoint& asker, const Priority& priority);
    // Sends the best ranked due reply; false when none is due.
    bool _send_due(std::vector<PlannedReply>& planned);
    Asker& _asker(const Endpoint& endpoint, Clock::time_point now);
    // Counts the question and returns its rank, from what was known before it.
    Priority _note_question(const Endpoint& endpoint);
    void _note_answered(const Endpoint& endpoint);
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
    std::map<Endpoint, Asker> _askers;
};

}  // namespace vistrel
