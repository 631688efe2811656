// MdnsResponder: Multicast DNS responder (RFC 6762) for one DNS-SD service instance (RFC 6763)
// and its companions, IPv4 only, present on exactly the addresses it is constructed with.
//
// Owns one UDP socket on the mDNS port, shared with other responders of the host through address
// reuse and joined to the group on the interface of each address (multicast to other interfaces
// is not delivered to it); multicast goes out once per address (IP TTL 255, looped back so that
// responders on this host hear it). It runs two threads: "VistrelMdns" reads the socket, answers
// queries and watches for conflicts, and owns and closes the socket; "VistrelMdnsTimer" sends the
// probes, announcements and delayed answers. close() shuts the socket down to wake the receive
// (Windows: a 0.5 s receive time-out does it) and joins both threads.
//
// Registration: 3 probes 250 ms apart (after a random 0-250 ms wait); a conflicting answer renames
// the instance and probes again: "Name", then "Name (2)", "Name (3)", … (see instance_label); a
// lost simultaneous-probe tie-break probes the same name again after 1 s, and its
// TIE_BREAK_LIMIT-th loss renames too. Contests are bounded, so that a forger cannot keep the
// name unanswered: after MAX_NAME_CONFLICTS conflicts within CONFLICT_WINDOW (RFC 6762 §8.1)
// the next name is probed after SLOW_PROBE_WAIT; the name taken then, or after
// MAX_NAME_CONFLICTS renames in the registration at any pace, or after a name's last tie-break,
// is kept for the registration: no probe or response heard takes it away again (a real host
// that also holds it hears our announcement and renames itself). Probes and
// responses count only from a source on our subnets, as unicast answers go only there. Then 2
// announcements 1 s apart; register_service returns after the first, or once probing has slowed
// down (probing then goes on in the background). A conflict seen after that renames and
// re-probes the same way in the background (registered_name() then changes). Goodbyes (TTL 0)
// are sent once.
//
// Answers: a unicast reply (legacy one-shot query, or the unicast-response bit) goes only to an
// asker inside the subnets of our addresses (RFC 6762 §5.5, §11); elsewhere it could only be
// forged or off-link. An asker is an address and port: no record goes to the same asker again
// within 1 s, so queries forged from a querier's address at another port cost it nothing; at most
// UNICAST_ASKERS_PER_ADDRESS askers of one address and UNICAST_ASKERS_LIMIT in all are answered
// within a second, so forged queries cannot turn us into a reflector. No record is multicast again
// within 1 s of its last multicast (within 250 ms when answering a probe), so a flood of queries
// cannot become a flood of answers (RFC 6762 §6). Every multicast goes out on every address at
// once, so one time per record covers each interface.
//
// Companions: other services of this host (the AirPlay server's) are announced beside the
// instance by this one responder, so that no second responder competes for the mDNS port. They
// live on the first address only: probed, announced and said goodbye to there, and answered only to
// askers on its subnet. Their labels follow the instance's ("<prefix><label>", renamed with it), and
// a conflict on any of them renames them all. Changing them probes the whole set again (the
// instance goes unanswered for about a second).
//
// Threads that call in: the receiver's start (main thread) and, while holding the receiver's
// network_lock, its network-change, rename and shutdown paths. Every public member is safe from
// any thread. Locks, in this order, all taken after any lock of the caller and none held while
// calling out of this class: _life_lock (start/close), _send_lock (one outgoing decision and send
// at a time), _state_lock (leaf).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/log.hpp"
#include "receiver/mdns/dns_message.hpp"
#include "receiver/mdns/service_records.hpp"

namespace vistrel::mdns {

inline constexpr std::uint16_t MDNS_PORT = 5353;
inline constexpr const char* MDNS_GROUP = "224.0.0.251";
// Conflicts within CONFLICT_WINDOW after which the next name waits SLOW_PROBE_WAIT; renames in a
// registration after which the name is kept.
inline constexpr int MAX_NAME_CONFLICTS = 15;
inline constexpr std::chrono::seconds CONFLICT_WINDOW{10};
inline constexpr std::chrono::seconds SLOW_PROBE_WAIT{5};
// Tie-breaks one name may lose; the last renames to a name that is kept.
inline constexpr int TIE_BREAK_LIMIT = 3;
// Unicast askers (address and port) answered within a second, per address and in all.
inline constexpr std::size_t UNICAST_ASKERS_PER_ADDRESS = 16;
inline constexpr std::size_t UNICAST_ASKERS_LIMIT = 256;

class MdnsResponder {
public:
    // Opens nothing. `addresses`: dotted IPv4 addresses of this host, in order.
    explicit MdnsResponder(std::vector<std::string> addresses, std::uint16_t port = MDNS_PORT,
                           std::string group = MDNS_GROUP);
    ~MdnsResponder();
    MdnsResponder(const MdnsResponder&) = delete;
    MdnsResponder& operator=(const MdnsResponder&) = delete;

    // Opens and binds the socket, joins the group on every address and starts the threads.
    // Throws MdnsError for an address that is not IPv4 or no address at all, OsError when the
    // socket cannot be set up on an address; nothing stays open then. Once only.
    void start();
    // Probes, announces and returns the instance name finally registered
    // ("<label>.<service type>"), or the one still being probed once conflicts have slowed probing.
    // Blocks about 1 s (longer after conflicts). Throws MdnsError when the records cannot be
    // encoded, the responder is not running, or one instance is registered already.
    std::string register_service(const ServiceInfo& info);
    // Sends the goodbye for the registered instance and its companions; nothing when none is
    // registered.
    void unregister_service();
    // Replaces the companions (see above); each needs service_type, port, properties and
    // label_prefix, the rest comes from the instance. Kept across registrations. A companion whose
    // records cannot be made is left out and logged. Blocks only to send goodbyes.
    void set_companions(std::vector<ServiceInfo> companions);
    // Unregisters, stops both threads and closes the socket. Idempotent; a concurrent second call
    // returns after the first has finished.
    void close();
    // The instance name in use ("<label>.<service type>"), or the one being probed after a conflict;
    // empty while none is registered.
    std::string registered_name() const;

private:
    enum class Phase { Idle, Probing, Announcing, Announced };
    using Clock = std::chrono::steady_clock;
    struct Pending {
        Clock::time_point due;
        DnsMessage message;
        bool first_only = false;  // a companion's: multicast on the first address only
    };
    struct Outgoing {
        std::vector<std::uint8_t> bytes;
        bool first_only = false;
    };
    struct Multicast {
        ResourceRecord record;
        Clock::time_point at;
    };
    struct Subnet {
        std::uint32_t network = 0;
        std::uint32_t mask = 0;
    };

    void _open_socket();
    void _learn_subnets();
    bool _on_our_subnets(const boost::asio::ip::address& address) const;
    bool _on_first_subnet(const boost::asio::ip::address& address) const;
    void _stop_threads();
    bool _is_running() const;
    void _receive_loop();
    void _timer_loop();
    void _handle_packet(std::span<const std::uint8_t> packet, const boost::asio::ip::udp::endpoint& sender);
    // _state_lock held by the callers of the members below.
    // A probe or response from `sender` (on our subnets) that may contest our names.
    void _react_locked(const DnsMessage& message, const boost::asio::ip::address& sender);
    void _lose_tie_break_locked();
    // The instance's records (throws MdnsError) and its companions' for the current attempt.
    void _build_records_locked();
    void _build_companions_locked();
    ServiceRecords _companion_records_locked(const ServiceInfo& companion) const;
    std::vector<Outgoing> _goodbyes_locked() const;
    // `keep`: the new name is kept whatever is heard (see Registration).
    void _rename_locked(bool keep);
    void _probe_again_locked(Clock::duration wait);
    void _reset_locked();
    Clock::time_point _next_wake_locked() const;
    // The packets due at `now`, with the state advanced past them.
    std::vector<Outgoing> _take_due_locked(Clock::time_point now);
    std::vector<Outgoing> _next_step_locked(Clock::time_point now);
    std::vector<Outgoing> _probes_locked() const;
    std::vector<Outgoing> _announce_locked(Clock::time_point now);
    Clock::duration _random_between(int low_ms, int high_ms);
    bool _slowed_locked(Clock::time_point now);
    // Drops from `message` the records multicast too recently, notes the rest as multicast now;
    // false when no answer is left to send.
    bool _limit_multicast_locked(DnsMessage& message, bool to_probe, Clock::time_point now);
    void _note_multicast_locked(const DnsMessage& message, Clock::time_point now);
    // Drops from `message` the records in `sent` within `interval` before `now`; false when no
    // answer is left.
    static bool _drop_recent(DnsMessage& message, const std::vector<Multicast>& sent, Clock::duration interval,
                             Clock::time_point now);
    // The same for unicast answers, per asker; false when none is left (or too many ask).
    bool _limit_unicast_locked(DnsMessage& message, const boost::asio::ip::udp::endpoint& asker, Clock::time_point now);
    bool _room_for_unicast_asker_locked(const boost::asio::ip::address& address) const;
    // _send_lock held.
    void _send_multicast(const std::vector<std::uint8_t>& packet, bool first_only = false);
    void _send_to(const std::vector<std::uint8_t>& packet, const boost::asio::ip::udp::endpoint& target);

    const std::vector<std::string> _address_texts;
    const std::uint16_t _port;
    const std::string _group_text;
    std::vector<boost::asio::ip::address_v4> _addresses;
    std::vector<Subnet> _subnets;  // of _addresses; written by start() before the threads run
    boost::asio::ip::udp::endpoint _group;

    std::mutex _life_lock;  // guards _started, _closed, _receiver, _timer
    bool _started = false;
    bool _closed = false;
    std::thread _receiver;
    std::thread _timer;

    std::mutex _send_lock;  // guards _socket (sending, outgoing-interface choice, shutdown, close)
    boost::asio::io_context _io;
    boost::asio::ip::udp::socket _socket{_io};

    // guards everything below; _changed wakes the timer thread and a waiting register_service
    mutable std::mutex _state_lock;
    std::condition_variable _changed;
    bool _running = false;      // between start and close
    bool _registering = false;  // a register_service call is waiting for the outcome
    Phase _phase = Phase::Idle;
    std::optional<ServiceInfo> _info;
    std::optional<ServiceRecords> _records;
    std::vector<ServiceInfo> _companion_infos;
    std::vector<ServiceRecords> _companion_records;  // while _records is set
    int _attempt = 1;  // 1 = the base name, n = "Name (n)"
    std::vector<Clock::time_point> _conflicts;  // within the last CONFLICT_WINDOW
    int _tie_breaks_lost = 0;                   // by the name being probed
    int _renames = 0;                           // in this registration
    bool _keeping_name = false;                 // the name is no longer contested (see Registration)
    log::RepeatSummary _rename_log{"mDNS name conflict", CONFLICT_WINDOW, MAX_NAME_CONFLICTS};
    std::vector<Multicast> _last_multicast;     // each record's last multicast
    std::map<boost::asio::ip::udp::endpoint, std::vector<Multicast>> _last_unicast;  // by asker, within 1 s
    int _steps_sent = 0;  // probes in Probing, announcements in Announcing
    Clock::time_point _next_step = Clock::time_point::max();
    std::vector<Pending> _delayed;
    std::optional<std::string> _failure;
    std::mt19937 _random{std::random_device{}()};
};

}  // namespace vistrel::mdns
