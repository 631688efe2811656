// VistrelReceiver: the Android half of the receiver. Runs the TCP session server, serves each
// accepted connection on a "VistrelClient-<address>" thread through the cast wire protocol, asks
// the user (approval manager) and the arbiter before a session owns the display, relays video
// packets to the pages through the hub, keeps the status and statistics current, and steers the
// sender's bitrate from the page's reports. Also the receiver's network presence: the UDP
// discovery responder, the mDNS announcement of the current name and addresses, the waiting
// screen that goes with it, the network monitor and the rename.
//
// Threads: the main thread constructs, starts (and makes the first mDNS registration) and shuts
// down (the window-closed handler may shut down concurrently); "VistrelWebSocket" runs the hub;
// "VistrelVideo" runs the accept loop; one "VistrelClient-" thread per connection;
// "VistrelDiscovery" runs the UDP responder; "VistrelNetworkMonitor" polls the interfaces;
// "VistrelPageEvents" (the hub) calls on_player_event; page-call threads call set_quality and
// set_receiver_name; the tray calls disconnect_active; the self-check reads state.
// Locks, in order: _control_lock -> _active_lock -> the arbiter's lock. _network_lock (re-entrant)
// comes before the settings lock, the arbiter's lock, the hub's locks and the mDNS responder's
// locks; it is held across an mDNS registration (about a second). No lock is held while reading a
// socket, waiting for the approval or calling the hub, except _network_lock around network
// statuses. The discovery-change handler is called with no lock held. current profile, bitrate
// target and stable-interval count are atomics.
// Sockets: a connection's thread alone closes it; others shut it down (SenderConnection makes a
// shut-down after the close a no-op). Shutdown shuts every connection down, whatever its phase,
// and abandons a waiting approval request, so client threads end promptly.
// Descriptors are opened close-on-exec (platform/uninheritable.hpp). The accept loop rides out
// running out of descriptors or memory: it logs once, waits briefly and goes on accepting; out of
// descriptors it also lowers the total of connections without a session for a while, so that an
// allowed sender's lock file and reply still find descriptors.
// Files: vistrel_receiver.cpp (construction, start, shutdown, queries), receiver_session_server.cpp
// (accept loop, one connection), receiver_network_presence.cpp (mDNS, monitor, rename),
// receiver_bitrate.cpp (page reports, quality, CONTROL lines).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/event.hpp"
#include "core/interfaces.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/quality_profile.hpp"
#include "core/shared_snapshot.hpp"
#include "player/receiver_status.hpp"
#include "receiver/mdns/service_records.hpp"
#include "receiver/protocol.hpp"
#include "receiver/udp_discovery_responder.hpp"

namespace vistrel {

class PlayerHub;
class SettingsStore;
class SessionArbiter;
class ConnectionApprovalManager;
class SenderConnection;

inline constexpr const char* ANDROID_DECODER_LABEL = PAGE_DECODER_LABEL;
inline constexpr double NETWORK_POLL_SECONDS = 1.0;

// The receiver's mDNS announcement on a fixed set of addresses. Called only with the receiver's
// network_lock held; the implementation takes its own locks after it.
class ServiceAnnouncer {
public:
    virtual ~ServiceAnnouncer() = default;
    // Probes and announces; returns the instance name finally registered. Throws on failure.
    virtual std::string register_service(const mdns::ServiceInfo& info) = 0;
    // Goodbye for the registered instance.
    virtual void unregister_service() = 0;
    // Other services of this host announced with the instance (MdnsResponder::set_companions).
    virtual void set_companions(std::vector<mdns::ServiceInfo> companions) = 0;
    virtual void close() = 0;
    // The instance name in use (it changes after a later conflict); empty while none.
    virtual std::string registered_name() const = 0;
};
// A running announcer bound to exactly `addresses`; throws when one cannot be set up.
using AnnouncerFactory = std::function<std::unique_ptr<ServiceAnnouncer>(const std::vector<std::string>& addresses)>;
// Our mDNS responder (receiver/mdns) on the mDNS port.
std::unique_ptr<ServiceAnnouncer> open_mdns_announcer(const std::vector<std::string>& addresses);

struct ReceiverOptions {
    std::string bind_address = "0.0.0.0";  // the session server and the UDP responder
    unsigned short video_port = protocol::VIDEO_PORT;               // 0: any free port (tests)
    unsigned short discovery_port = protocol::UDP_DISCOVERY_PORT;  // 0: any free port (tests)
    std::chrono::milliseconds first_line_timeout{3000};  // without a byte
    // The whole first line, however it trickles in; far above what a sender needs.
    std::chrono::milliseconds first_line_deadline{10000};
    // Connections without a session (first line or deciding), per source address and in all.
    // Beyond the share of its address a new connection is closed at once; beyond the total, the
    // address holding the most connections still on their first line closes its oldest to make room.
    std::size_t unsettled_per_source = 16;
    std::size_t unsettled_total = 128;
    std::chrono::milliseconds deciding_timeout{35000};
    std::chrono::milliseconds network_poll_interval{static_cast<long long>(NETWORK_POLL_SECONDS * 1000)};
    // The interface enumeration; tests hand in a fixed list.
    std::function<std::vector<InterfaceAddress>()> list_interfaces = list_ipv4_interfaces;
    AnnouncerFactory open_announcer = open_mdns_announcer;
};

struct QualityChange {
    std::string quality;
    std::string label;
    bool active = false;
};

class VistrelReceiver {
public:
    using DiscoveryChangeHandler = std::function<void(const std::vector<std::string>& addresses, const std::string& name)>;

    // Opens nothing; enumerates the interfaces and installs on_player_event on the hub.
    VistrelReceiver(PlayerHub& player_hub, SettingsStore& settings, SessionArbiter& arbiter,
                    ConnectionApprovalManager& approval_manager, ReceiverOptions options = {});
    ~VistrelReceiver();
    VistrelReceiver(const VistrelReceiver&) = delete;
    VistrelReceiver& operator=(const VistrelReceiver&) = delete;

    void start();
    // Idempotent; of two concurrent calls only the first acts.
    void shutdown();
    // True when an Android session was running and has been told to end.
    bool disconnect_active();
    // The AirPlay server's services, announced by this receiver's mDNS responder beside its own
    // record (on the first address, under its name) until replaced; an empty list withdraws them.
    // Any thread; takes network_lock.
    void set_companion_services(std::vector<mdns::ServiceInfo> services);

    // The discovery answer line without its line end, from the current name and addresses.
    std::string discovery_line();

    // The page's event handler: statistics reports steer the bitrate, a key-frame request goes
    // to the sender at once. False when a statistics report is malformed.
    bool on_player_event(const Json& event);
    // Throws InvalidValue for an unknown key (nothing changes).
    QualityChange set_quality(const std::string& quality);
    // Writes one CONTROL line to the running session, if any and if `bitrate` is above 0; never fails.
    void send_control(std::int64_t bitrate, bool request_key_frame = false,
                      std::optional<std::uint64_t> ping_nonce = std::nullopt);

    void set_discovery_change_handler(DiscoveryChangeHandler handler);
    // Returns the normalized name now in force. Throws InvalidValue ("投屏名称不能为空") when it
    // normalizes to nothing, OsError when the settings cannot be written; nothing changes then.
    std::string set_receiver_name(std::string_view value);

    // For the self-check and tests.
    bool is_video_listening() const { return _video_listening.load(); }
    unsigned short video_port() const { return _bound_video_port.load(); }
    bool is_discovery_listening() const { return _discovery.is_listening(); }
    unsigned short discovery_port() const { return _discovery.port(); }
    // True while the announcement (responder and record) stands.
    bool is_announced();
    // The instance name in use, empty while nothing is announced.
    std::string announced_name();
    std::vector<std::string> addresses();
    std::string receiver_name();
    // Addresses, announcement and name read together, as one consistent picture.
    struct NetworkPresence {
        std::vector<std::string> addresses;
        bool announced = false;
        std::string receiver_name;
    };
    NetworkPresence network_presence();
    // The display owner as the arbiter sees it: "android", "airplay", another text, or empty.
    std::string display_owner() const;
    std::shared_ptr<const QualityProfile> current_profile() const { return _current_profile.load(); }
    std::int64_t current_bitrate() const { return _current_bitrate.load(); }
    const Event& stop_event() const { return _stop_event; }

private:
    struct Session;
    // name, address, netmask, broadcast (empty when absent) of each interface, in list order.
    using InterfaceFingerprint = std::vector<std::array<std::string, 4>>;

    void _serve_video();
    bool _open_listener();
    struct Client;
    // False when the accept error is one to ride out (out of descriptors, memory, an aborted peer).
    bool _accept_failed_for_good(const boost::system::error_code& error, bool& reported);
    void _start_client_thread(boost::asio::ip::tcp::socket socket);
    // Whether one more connection without a session from `address` may stay; makes room when the
    // total is reached.
    bool _make_room_for_unsettled(const std::string& address);
    // Closes the oldest connection still on its first line of the address holding the most;
    // false when there is none. `reason` goes into the log line.
    bool _evict_one_unsettled(const char* reason);
    std::size_t _unsettled_count();
    // Out of descriptors: lowers the total of connections without a session below the number
    // held now, by DESCRIPTOR_HEADROOM, and closes connections down to it.
    void _shed_for_descriptors();
    // While a lowered total stands: whether one more connection may be accepted now (every
    // connection closed to make room has given its descriptor back); makes room when full.
    bool _descriptors_to_spare();
    void _handle_connection(const std::shared_ptr<Client>& client);
    bool _decide(const std::shared_ptr<SenderConnection>& connection, Session& session, Client& client);
    protocol::FirstLine _read_first_line(SenderConnection& connection);
    void _stream(SenderConnection& connection, Session& session);
    void _handle_stream_info(Session& session, const std::vector<std::uint8_t>& payload);
    void _run_statistics_cycle(Session& session);
    void _clean_up(const std::shared_ptr<SenderConnection>& connection, Session& session,
                   const std::optional<std::string>& failure);
    void _set_waiting_after_session(const std::string& device_name);
    // The bitrate CONTROL lines carry: the target, or the profile's bitrate while there is none.
    std::int64_t _bitrate_target() const;
    // A CONTROL line asking the running session's sender for a key frame, at the current target.
    void _request_key_frame();
    void _reap_client_threads(bool all);

    // Network presence; _register_mdns, _unregister_mdns and _publish_network_status take
    // _network_lock themselves (re-entrant) and are called with it held.
    void _register_mdns();
    void _unregister_mdns();
    void _publish_network_status();
    void _publish_announcement_failure();
    mdns::ServiceInfo _service_record();
    void _monitor_network();
    bool _apply_network_interfaces(const std::vector<InterfaceAddress>& interfaces);
    static InterfaceFingerprint _interface_fingerprint(const std::vector<InterfaceAddress>& interfaces);
    void _notify_discovery_change(const std::vector<std::string>& addresses, const std::string& receiver_name);

    PlayerHub& _player_hub;
    SettingsStore& _settings;
    SessionArbiter& _arbiter;
    ConnectionApprovalManager& _approval_manager;
    ReceiverOptions _options;

    Event _stop_event;
    std::atomic<bool> _started{false};

    boost::asio::io_context _io;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> _server_socket;  // accept thread; closed once
    std::mutex _server_lock;  // guards closing _server_socket (accept thread vs shutdown)
    std::atomic<bool> _video_listening{false};
    std::atomic<unsigned short> _bound_video_port{0};

    std::mutex _control_lock;  // serialises every write on the session's connection and its close
    std::mutex _active_lock;   // guards _active_connection
    std::shared_ptr<SenderConnection> _active_connection;

    // guards _receiver_name, _interfaces, _addresses, _mdns_responder, _service_info
    std::recursive_mutex _network_lock;
    const std::string _computer_name;
    std::string _receiver_name;
    std::vector<InterfaceAddress> _interfaces;
    std::vector<std::string> _addresses;
    std::unique_ptr<ServiceAnnouncer> _mdns_responder;
    std::optional<mdns::ServiceInfo> _service_info;
    std::vector<mdns::ServiceInfo> _companion_services;
    std::mutex _handler_lock;  // guards _discovery_change_handler
    DiscoveryChangeHandler _discovery_change_handler;
    UdpDiscoveryResponder _discovery;

    SharedSnapshot<QualityProfile> _current_profile;  // leaf lock of its own
    std::atomic<std::int64_t> _current_bitrate{0};
    std::atomic<int> _stable_intervals{0};

    std::thread _hub_thread;
    std::thread _video_thread;
    std::thread _discovery_thread;
    std::thread _monitor_thread;
    struct ClientThread {
        std::thread thread;
        std::shared_ptr<Client> client;
    };
    std::mutex _clients_lock;  // guards _client_threads and each client's `evicted`; a leaf
    std::list<ClientThread> _client_threads;
    // The total of connections without a session while descriptors ran out lately, and when they
    // last did; accept thread only.
    static constexpr std::size_t NO_CEILING = static_cast<std::size_t>(-1);
    std::size_t _unsettled_ceiling = NO_CEILING;
    std::chrono::steady_clock::time_point _last_shortage{};

    // Lines a sender or a crowd of them can repeat at will, summarised (per address, and all together).
    log::RepeatSummary _eviction_log{"Connection without a session closed to make room", std::chrono::seconds(10), 1, 5};
    log::RepeatSummary _stream_info_log{"Stream info", std::chrono::seconds(10), 5, 10};
    log::RepeatSummary _packet_log{"Video packets", std::chrono::seconds(10), 2, 4};
    log::RepeatSummary _accept_failure_log{"Video server accept failed", std::chrono::minutes(10), 2, 2};
};

}  // namespace vistrel
