// VistrelReceiver: the Android half of the receiver. Runs the TCP session server, serves each
// accepted connection on a "VistrelClient-<address>" thread through the cast wire protocol, asks
// the user (approval manager) and the arbiter before a session owns the display, relays video
// packets to the pages through the hub, keeps the status and statistics current, and steers the
// sender's bitrate from the page's reports.
//
// Threads: the main thread constructs, starts and shuts down (the window-closed handler may shut
// down concurrently); "VistrelWebSocket" runs the hub; "VistrelVideo" runs the accept loop; one
// "VistrelClient-" thread per connection; page-connection threads call on_player_event; page-call
// threads call set_quality; the tray calls disconnect_active; the self-check reads state.
// Locks, in order: _control_lock -> _active_lock -> the arbiter's lock. _network_lock (re-entrant)
// comes before the settings lock, the arbiter's lock and the hub's locks. No lock is held while
// reading a socket, waiting for the approval or calling the hub, except _network_lock around
// network statuses. current profile, bitrate target and stable-interval count are atomics.
// Sockets: a connection's thread alone closes it; others shut it down (under _active_lock, so a
// closed descriptor is never shut down).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/event.hpp"
#include "core/interfaces.hpp"
#include "core/json_text.hpp"
#include "core/quality_profile.hpp"

namespace vistrel {

class PlayerHub;
class SettingsStore;
class SessionArbiter;
class ConnectionApprovalManager;
class SenderConnection;

inline constexpr const char* ANDROID_DECODER_LABEL = "WebCodecs（优先硬件）";

struct ReceiverOptions {
    std::string bind_address = "0.0.0.0";
    unsigned short video_port = 45880;  // 0: any free port (tests)
    std::chrono::milliseconds first_line_timeout{3000};
    std::chrono::milliseconds deciding_timeout{35000};
    // The interface enumeration; tests hand in a fixed list.
    std::function<std::vector<InterfaceAddress>()> list_interfaces = list_ipv4_interfaces;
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

    // The discovery answer line without its line end, from the current name and addresses.
    std::string discovery_line();

    // The page's report handler; false when a statistics report is malformed.
    bool on_player_event(const Json& event);
    // Throws InvalidValue for an unknown key (nothing changes).
    QualityChange set_quality(const std::string& quality);
    // Writes one CONTROL line to the running session, if any; never fails.
    void send_control(std::int64_t bitrate, bool request_key_frame = false,
                      std::optional<std::uint64_t> ping_nonce = std::nullopt);

    void set_discovery_change_handler(DiscoveryChangeHandler handler);

    // For the self-check and tests.
    bool is_video_listening() const { return _video_listening.load(); }
    unsigned short video_port() const { return _bound_video_port.load(); }
    std::vector<std::string> addresses();
    std::string receiver_name();
    std::shared_ptr<const QualityProfile> current_profile() const { return _current_profile.load(); }
    std::int64_t current_bitrate() const { return _current_bitrate.load(); }
    const Event& stop_event() const { return _stop_event; }

private:
    struct Session;

    void _serve_video();
    bool _open_listener();
    void _start_client_thread(boost::asio::ip::tcp::socket socket);
    void _handle_connection(const std::shared_ptr<SenderConnection>& connection);
    bool _decide(const std::shared_ptr<SenderConnection>& connection, Session& session);
    void _stream(SenderConnection& connection, Session& session);
    void _handle_stream_info(Session& session, const std::vector<std::uint8_t>& payload);
    void _run_statistics_cycle(Session& session);
    void _clean_up(const std::shared_ptr<SenderConnection>& connection, Session& session,
                   const std::optional<std::string>& failure);
    void _set_waiting_after_session(const std::string& device_name);
    void _reap_client_threads(bool all);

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

    std::recursive_mutex _network_lock;  // guards _receiver_name, _interfaces, _addresses
    const std::string _computer_name;
    std::string _receiver_name;
    std::vector<InterfaceAddress> _interfaces;
    std::vector<std::string> _addresses;
    std::mutex _handler_lock;  // guards _discovery_change_handler
    DiscoveryChangeHandler _discovery_change_handler;

    std::atomic<std::shared_ptr<const QualityProfile>> _current_profile;
    std::atomic<std::int64_t> _current_bitrate{0};
    std::atomic<int> _stable_intervals{0};

    std::thread _hub_thread;
    std::thread _video_thread;
    struct ClientThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex _clients_lock;  // guards _client_threads
    std::list<ClientThread> _client_threads;
};

}  // namespace vistrel
