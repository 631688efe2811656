#include "receiver/vistrel_receiver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <boost/asio/socket_base.hpp>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/settings_store.hpp"
#include "core/text.hpp"
#include "platform/socket_wait.hpp"
#include "player/player_hub.hpp"
#include "receiver/mdns/mdns_responder.hpp"
#include "receiver/protocol.hpp"
#include "receiver/sender_connection.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vistrel {
namespace {

constexpr auto ACCEPT_WAIT = std::chrono::milliseconds(800);
constexpr double STATISTICS_INTERVAL_SECONDS = 2.0;
constexpr int PACKETS_PER_LOG_LINE = 300;

// Adaptive controller constants.
constexpr long long MIN_FLOOR = 1'500'000;
constexpr double FLOOR_SHARE = 0.35;
constexpr double HIGH_DROP_RATIO = 0.08;
constexpr double CUT_FACTOR = 0.78;
constexpr double LOW_DROP_RATIO = 0.015;
constexpr int REPORTS_BEFORE_RAISE = 3;
constexpr double RAISE_FACTOR = 1.15;
constexpr long long MIN_CHANGE = 150'000;
constexpr double MIN_CHANGE_SHARE = 0.05;

long long truncated(double value) { return static_cast<long long>(value); }

std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string joined_or_none(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "none";
    std::string out;
    for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address;
    return out;
}

// Python's list form: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& addresses) {
    std::string out = "[";
    for (const auto& address : addresses) out += (out.size() > 1 ? ", '" : "'") + address + "'";
    return out + "]";
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<std::string> addresses_of(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> out;
    out.reserve(interfaces.size());
    for (const auto& entry : interfaces) out.push_back(entry.address);
    return out;
}

class MdnsAnnouncer final : public ServiceAnnouncer {
public:
    explicit MdnsAnnouncer(const std::vector<std::string>& addresses) : _responder(addresses) { _responder.start(); }
    std::string register_service(const mdns::ServiceInfo& info) override { return _responder.register_service(info); }
    void unregister_service() override { _responder.unregister_service(); }
    void close() override { _responder.close(); }
    std::string registered_name() const override { return _responder.registered_name(); }

private:
    mdns::MdnsResponder _responder;
};

std::string ratio_text(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ratio);
    return text;
}

std::string failure_message(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

std::unique_ptr<ServiceAnnouncer> open_mdns_announcer(const std::vector<std::string>& addresses) {
    return std::make_unique<MdnsAnnouncer>(addresses);
}

// What one connection's thread knows about its session; nobody else sees it.
struct VistrelReceiver::Session {
    bool claimed = false;
    std::string device_name{protocol::DEFAULT_DEVICE_NAME};
    protocol::Hello hello;
    QualityProfile profile;
    std::vector<std::uint8_t> codec_config;
    long long packet_count = 0;
    long long byte_count = 0;
    long long interval_bytes = 0;
    double interval_started = 0;
    double first_packet_at = 0;
    double latency_ms = -1.0;
    long long width = 0;
    long long height = 0;
    long long fps = 0;
};

VistrelReceiver::VistrelReceiver(PlayerHub& player_hub, SettingsStore& settings, SessionArbiter& arbiter,
                                 ConnectionApprovalManager& approval_manager, ReceiverOptions options)
    : _player_hub(player_hub),
      _settings(settings),
      _arbiter(arbiter),
      _approval_manager(approval_manager),
      _options(std::move(options)),
      _computer_name(safe_computer_name()),
      _receiver_name(settings.receiver_name()),
      _interfaces(_options.list_interfaces()),
      _addresses(addresses_of(_interfaces)),
      _discovery(_stop_event, [this] { return discovery_line(); }, _options.bind_address, _options.discovery_port) {
    _player_hub.set_event_handler([this](const Json& event) { return on_player_event(event); });
}

VistrelReceiver::~VistrelReceiver() {
    shutdown();
    for (std::thread* thread : {&_monitor_thread, &_discovery_thread, &_video_thread, &_hub_thread})
        if (thread->joinable()) thread->join();
    _reap_client_threads(true);
}

void VistrelReceiver::start() {
    if (_started.exchange(true)) return;
    log::info("Starting receiver computer=%s addresses=%s video_port=%s", receiver_name(), joined_or_none(addresses()),
              _options.video_port);
    _hub_thread = start_named_thread("VistrelWebSocket", [this] { _player_hub.serve(_stop_event); });
    _video_thread = start_named_thread("VistrelVideo", [this] { _serve_video(); });
    _discovery_thread = start_named_thread("VistrelDiscovery", [this] { _discovery.serve(); });
    _register_mdns();
    _monitor_thread = start_named_thread("VistrelNetworkMonitor", [this] { _monitor_network(); });
}

void VistrelReceiver::shutdown() {
    if (!_stop_event.test_and_set()) return;
    log::info("Shutting down receiver");
    {
        std::lock_guard guard(_active_lock);
        if (_active_connection) _active_connection->shutdown_both();
        _active_connection.reset();
    }
    {
        std::lock_guard guard(_server_lock);
        if (_server_socket) {
            boost::system::error_code ignored;
            _server_socket->close(ignored);
            _video_listening = false;
        }
    }
    _discovery.shutdown();
    _player_hub.shutdown();
    _unregister_mdns();
}

bool VistrelReceiver::disconnect_active() {
    std::lock_guard guard(_active_lock);
    if (!_active_connection) return false;
    _active_connection->shutdown_both();
    return true;
}

std::string VistrelReceiver::discovery_line() {
    std::lock_guard guard(_network_lock);
    return protocol::discovery_answer(_settings.machine_id(), _receiver_name, _addresses);
}

std::vector<std::string> VistrelReceiver::addresses() {
    std::lock_guard guard(_network_lock);
    return _addresses;
}

std::string VistrelReceiver::receiver_name() {
    std::lock_guard guard(_network_lock);
    return _receiver_name;
}

void VistrelReceiver::set_discovery_change_handler(DiscoveryChangeHandler handler) {
    std::lock_guard guard(_handler_lock);
    _discovery_change_handler = std::move(handler);
}

VistrelReceiver::NetworkPresence VistrelReceiver::network_presence() {
    std::lock_guard guard(_network_lock);
    return {_addresses, _mdns_responder && _service_info, _receiver_name};
}

std::string VistrelReceiver::display_owner() const { return _arbiter.owner(); }

bool VistrelReceiver::is_announced() {
    std::lock_guard guard(_network_lock);
    return _mdns_responder && _service_info;
}

std::string VistrelReceiver::announced_name() {
    std::lock_guard guard(_network_lock);
    return _mdns_responder ? _mdns_responder->registered_name() : std::string();
}

// ---- Announcement ------------------------------------------------------------------------------

// The first registration at start takes _network_lock too: a rename or a self-check may already
// be running on another thread, and the handles must change under the lock they are read under.
void VistrelReceiver::_register_mdns() {
    std::lock_guard guard(_network_lock);
    // Once stopping, shutdown withdraws (or has withdrawn) the announcement; nothing may follow it.
    if (_stop_event.is_set()) return;
    if (_addresses.empty()) {
        log::warning("No usable IPv4 interface available for mDNS");
        _publish_network_status();
        return;
    }
    try {
        _service_info = _service_record();
        _mdns_responder = _options.open_announcer(_addresses);
        const std::string name = _mdns_responder->register_service(*_service_info);
        log::info("mDNS registered addresses=%s service=%s", quoted_list(_addresses), name);
    } catch (const std::exception&) {
        log::error_with_cause("mDNS registration failed");
        _unregister_mdns();
        _publish_announcement_failure();
        return;
    }
    _publish_network_status();
}

mdns::ServiceInfo VistrelReceiver::_service_record() {
    const std::string machine_id = _settings.machine_id();
    const std::string quality = _settings.quality();
    // TXT values travel as ASCII; a hand-edited id that is not fails the registration.
    if (!is_ascii(machine_id) || !is_ascii(quality)) throw mdns::MdnsError("TXT property is not ASCII");
    mdns::ServiceInfo info;
    info.instance_label = _receiver_name;
    info.host_name = _computer_name + ".local.";
    info.port = _options.video_port;
    info.addresses = _addresses;
    info.properties = {{"v", std::to_string(protocol::PROTOCOL_VERSION)},
                       {"id", machine_id},
                       {"codec", std::string(protocol::CODEC)},
                       {"quality", quality}};
    return info;
}

void VistrelReceiver::_unregister_mdns() {
    std::lock_guard guard(_network_lock);
    // Both handles are cleared before anything can fail, so none is left stale.
    std::unique_ptr<ServiceAnnouncer> responder = std::move(_mdns_responder);
    std::optional<mdns::ServiceInfo> info = std::move(_service_info);
    _mdns_responder.reset();
    _service_info.reset();
    if (!responder) return;
    if (info) run_safely([&responder] { responder->unregister_service(); });
    run_safely([&responder] { responder->close(); });
}

void VistrelReceiver::_publish_network_status() {
    std::lock_guard guard(_network_lock);
    if (!_arbiter.owner().empty()) return;  // the session's own status stays on screen
    ReceiverStatus status;
    status.state = "waiting";
    status.quality = _settings.quality();
    if (_addresses.empty()) {
        status.title = "正在等待网络";
        status.detail = "连接 Wi-Fi、网线或开启电脑热点后，Tavrin会自动刷新";
    } else {
        status.title = "等待设备连接";
        const auto hotspot = std::find_if(_interfaces.begin(), _interfaces.end(),
                                          [](const InterfaceAddress& entry) { return entry.is_hotspot; });
        status.detail = hotspot != _interfaces.end()
                            ? "热点已就绪（" + hotspot->address + "）；在设备上选择“" + _receiver_name + "”"
                            : "Android 与 Apple 设备均选择“" + _receiver_name + "”";
    }
    _player_hub.set_status(status);
}

// Shown even while a session owns the display.
void VistrelReceiver::_publish_announcement_failure() {
    ReceiverStatus status;
    status.state = "error";
    status.title = "无法广播这台电脑";
    status.detail = "请检查 Windows 防火墙的局域网权限";
    status.quality = _settings.quality();
    _player_hub.set_status(status);
}

// ---- Network monitor and rename ----------------------------------------------------------------

void VistrelReceiver::_monitor_network() {
    std::optional<InterfaceFingerprint> pending;
    bool failing = false;
    while (!_stop_event.wait_for(_options.network_poll_interval)) {
        std::vector<InterfaceAddress> interfaces;
        try {
            interfaces = _options.list_interfaces();
            failing = false;
        } catch (const std::exception&) {
            // This poll saw nothing: it neither confirms nor resets a pending change. Logged once
            // per run of failures, not every second.
            if (!failing) log::write_with_cause(log::Level::Warning, "Network enumeration failed", std::current_exception());
            failing = true;
            continue;
        }
        InterfaceFingerprint seen = _interface_fingerprint(interfaces);
        bool unchanged = false;
        {
            std::lock_guard guard(_network_lock);
            unchanged = seen == _interface_fingerprint(_interfaces);
        }
        if (unchanged) {
            pending.reset();
        } else if (pending != seen) {
            pending = std::move(seen);
        } else {
            pending.reset();
            _apply_network_interfaces(interfaces);
        }
    }
}

bool VistrelReceiver::_apply_network_interfaces(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> old_addresses;
    std::vector<std::string> new_addresses;
    std::string name;
    {
        std::lock_guard guard(_network_lock);
        if (_interface_fingerprint(interfaces) == _interface_fingerprint(_interfaces)) return false;
        old_addresses = _addresses;
        _unregister_mdns();
        _interfaces = interfaces;
        _addresses = addresses_of(interfaces);
        _register_mdns();
        new_addresses = _addresses;
        name = _receiver_name;
    }
    log::info("Network changed old=%s new=%s", joined_or_none(old_addresses), joined_or_none(new_addresses));
    _notify_discovery_change(new_addresses, name);
    return true;
}

VistrelReceiver::InterfaceFingerprint VistrelReceiver::_interface_fingerprint(
    const std::vector<InterfaceAddress>& interfaces) {
    InterfaceFingerprint fingerprint;
    fingerprint.reserve(interfaces.size());
    for (const auto& entry : interfaces)
        fingerprint.push_back({entry.name, entry.address, entry.netmask, entry.broadcast.value_or("")});
    return fingerprint;
}

void VistrelReceiver::_notify_discovery_change(const std::vector<std::string>& addresses,
                                               const std::string& receiver_name) {
    DiscoveryChangeHandler handler;
    {
        std::lock_guard guard(_handler_lock);
        handler = _discovery_change_handler;
    }
    if (!handler) return;
    try {
        handler(addresses, receiver_name);
    } catch (...) {
        log::error_with_cause("Discovery change handler failed");
    }
}

std::string VistrelReceiver::set_receiver_name(std::string_view value) {
    const std::string name = normalize_receiver_name(value);
    std::vector<std::string> addresses;
    {
        std::lock_guard guard(_network_lock);
        if (name == _receiver_name) return name;
        _settings.set_receiver_name(name);  // first: a failed write changes nothing
        _receiver_name = name;
        _unregister_mdns();
        _register_mdns();
        addresses = _addresses;
    }
    log::info("Receiver name changed to %s", name);
    _notify_discovery_change(addresses, name);
    return name;
}

// ---- Accept loop -----------------------------------------------------------------------------

bool VistrelReceiver::_open_listener() {
    try {
        auto acceptor = std::make_unique<tcp::acceptor>(_io);
        const tcp::endpoint endpoint(asio::ip::make_address(_options.bind_address), _options.video_port);
        acceptor->open(endpoint.protocol());
        acceptor->set_option(asio::socket_base::reuse_address(true));
        acceptor->bind(endpoint);
        acceptor->listen(32);
        acceptor->non_blocking(true);
        _bound_video_port = acceptor->local_endpoint().port();
        std::lock_guard guard(_server_lock);
        if (_stop_event.is_set()) return false;
        _server_socket = std::move(acceptor);
        _video_listening = true;
    } catch (const std::exception&) {
        log::error_with_cause("Video server failed");
        ReceiverStatus status;
        status.state = "error";
        status.title = "接收服务启动失败";
        status.detail = "端口 " + std::to_string(_options.video_port) + " 无法使用";
        _player_hub.set_status(status);
        return false;
    }
    log::info("Video server listening on %s", _bound_video_port.load());
    return true;
}

void VistrelReceiver::_serve_video() {
    if (!_open_listener()) return;
    const auto native = _server_socket->native_handle();
    while (!_stop_event.is_set()) {
        if (!platform::wait_readable(native, ACCEPT_WAIT)) continue;
        boost::system::error_code ec;
        tcp::socket socket(_io);
        {
            std::lock_guard guard(_server_lock);
            if (!_server_socket->is_open()) break;
            _server_socket->accept(socket, ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) break;
        _start_client_thread(std::move(socket));
    }
    std::lock_guard guard(_server_lock);
    boost::system::error_code ignored;
    _server_socket->close(ignored);
    _video_listening = false;
}

void VistrelReceiver::_start_client_thread(tcp::socket socket) {
    _reap_client_threads(false);
    std::shared_ptr<SenderConnection> connection;
    try {
        connection = std::make_shared<SenderConnection>(std::move(socket));
    } catch (const std::exception&) {
        return;  // the socket went away before we could look at it
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        std::thread thread = start_named_thread("VistrelClient-" + connection->address(), [this, connection, done] {
            _handle_connection(connection);
            done->store(true);
        });
        std::lock_guard guard(_clients_lock);
        _client_threads.push_back({std::move(thread), done});
    } catch (const std::system_error&) {
        // No thread for it: close this connection and keep serving the others.
        connection->close();
    }
}

void VistrelReceiver::_reap_client_threads(bool all) {
    std::list<ClientThread> finished;
    {
        std::lock_guard guard(_clients_lock);
        for (auto it = _client_threads.begin(); it != _client_threads.end();) {
            if (all || it->done->load()) {
                finished.push_back(std::move(*it));
                it = _client_threads.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& client : finished) client.thread.join();
}

// ---- One connection --------------------------------------------------------------------------

void VistrelReceiver::_handle_connection(const std::shared_ptr<SenderConnection>& connection) {
    Session session;
    std::optional<std::string> failure;
    try {
        if (_decide(connection, session)) _stream(*connection, session);
    } catch (...) {
        failure = failure_message(std::current_exception());
    }
    _clean_up(connection, session, failure);
}

// First line and deciding phase. True once the session owns the display and READY is written.
bool VistrelReceiver::_decide(const std::shared_ptr<SenderConnection>& connection, Session& session) {
    connection->set_timeout(_options.first_line_timeout);
    const auto read_some = [&connection](std::span<std::uint8_t> buffer) { return connection->read_some(buffer); };
    const protocol::FirstLine first = protocol::read_first_line(read_some);
    if (first.status != protocol::FirstLine::Status::Line) return false;

    const protocol::FirstLineOutcome outcome = protocol::judge_first_line(first.bytes);
    switch (outcome.verdict) {
        case protocol::FirstLineVerdict::CloseWithoutReply:
            return false;
        case protocol::FirstLineVerdict::Discovery:
            connection->write_all(discovery_line() + "\n");
            return false;
        case protocol::FirstLineVerdict::Unsupported:
            connection->write_all(protocol::UNSUPPORTED_LINE);
            return false;
        case protocol::FirstLineVerdict::Hello:
            break;
    }
    session.hello = outcome.hello;
    session.device_name = outcome.hello.device_name;

    bool active = false;
    {
        std::lock_guard guard(_active_lock);
        active = _active_connection != nullptr;
    }
    if (active || !_arbiter.owner().empty()) {
        connection->write_all(protocol::BUSY_LINE);
        return false;
    }
    connection->set_timeout(_options.deciding_timeout);
    if (!_approval_manager.request("Android", session.device_name, "", connection->address())) {
        connection->write_all(protocol::DENIED_LINE);
        return false;
    }

    std::unique_lock control(_control_lock);
    bool taken = false;
    {
        std::lock_guard guard(_active_lock);
        if (_active_connection || !_arbiter.claim_android()) {
            taken = true;
        } else {
            _active_connection = connection;
            session.claimed = true;
        }
    }
    if (taken) {
        control.unlock();
        connection->write_all(protocol::BUSY_LINE);
        return false;
    }
    session.profile = _settings.profile();
    _current_profile.store(std::make_shared<const QualityProfile>(session.profile));
    _current_bitrate = session.profile.bitrate;
    _stable_intervals = 0;
    connection->write_all(protocol::ready_line(session.profile));
    control.unlock();

    connection->set_timeout(std::nullopt);
    connection->set_no_delay();
    log::info("Session accepted device=%s source=%sx%s quality=%s from=%s", session.device_name,
              session.hello.source_width, session.hello.source_height, session.profile.key, connection->address());
    return true;
}

void VistrelReceiver::_stream(SenderConnection& connection, Session& session) {
    const auto read_some = [&connection](std::span<std::uint8_t> buffer) { return connection.read_some(buffer); };
    session.interval_started = session.first_packet_at = monotonic_seconds();
    session.fps = session.profile.fps;
    while (!_stop_event.is_set()) {
        const auto header_bytes = protocol::read_exact(read_some, protocol::HEADER);
        const protocol::PacketHeader header =
            protocol::parse_header(std::span<const std::uint8_t, protocol::HEADER>(header_bytes.data(), protocol::HEADER));
        std::vector<std::uint8_t> payload = protocol::read_exact(read_some, header.length);
        ++session.packet_count;
        session.byte_count += header.length;
        session.interval_bytes += header.length;

        switch (header.type) {
            case protocol::TYPE_STREAM_INFO:
                _handle_stream_info(session, payload);
                break;
            case protocol::TYPE_CONFIG:
                session.codec_config = payload;
                _player_hub.broadcast_frame(FRAME_CONFIG, header.pts, payload);
                break;
            case protocol::TYPE_KEY_FRAME: {
                const auto& config = session.codec_config;
                const bool has_config = !config.empty() && payload.size() >= config.size() &&
                                        std::equal(config.begin(), config.end(), payload.begin());
                if (config.empty() || has_config) {
                    _player_hub.broadcast_frame(FRAME_KEY, header.pts, payload);
                } else {
                    std::vector<std::uint8_t> joined;
                    joined.reserve(config.size() + payload.size());
                    joined.insert(joined.end(), config.begin(), config.end());
                    joined.insert(joined.end(), payload.begin(), payload.end());
                    _player_hub.broadcast_frame(FRAME_KEY, header.pts, joined);
                }
                break;
            }
            case protocol::TYPE_VIDEO_FRAME:
                _player_hub.broadcast_frame(FRAME_DELTA, header.pts, payload);
                break;
            case protocol::TYPE_END:
                return;
            case protocol::TYPE_PONG:
                if (const auto ping = protocol::read_pong(payload))
                    session.latency_ms = protocol::pong_latency_ms(static_cast<std::int64_t>(monotonic_ns()), *ping);
                else
                    log::debug("Invalid Android latency response");
                break;
            default:
                break;
        }
        _run_statistics_cycle(session);
        if (session.packet_count == 1) {
            const auto delay_ms = truncated((monotonic_seconds() - session.first_packet_at) * 1000.0);
            log::info("First packet type=%s bytes=%s delay_ms=%s", static_cast<int>(header.type), header.length, delay_ms);
        } else if (session.packet_count % PACKETS_PER_LOG_LINE == 0) {
            log::info("Video packets=%s payload_bytes=%s size=%sx%s", session.packet_count, session.byte_count,
                      session.width, session.height);
        }
    }
}

void VistrelReceiver::_handle_stream_info(Session& session, const std::vector<std::uint8_t>& payload) {
    const protocol::StreamInfo info = protocol::parse_stream_info(payload, session.profile);
    session.width = info.width;
    session.height = info.height;
    session.fps = info.fps;
    _current_bitrate = info.bitrate;
    log::info("Stream info device=%s size=%sx%s fps=%s bitrate=%s quality=%s", session.device_name, session.width,
              session.height, session.fps, info.bitrate, info.quality.value_or(session.profile.key));
    ReceiverStatus status;
    status.state = "streaming";
    status.title = "正在接收 " + session.device_name;
    status.detail = std::to_string(session.width) + " × " + std::to_string(session.height) + " · " +
                    std::to_string(session.fps) + " fps · " + session.profile.label;
    status.device_name = session.device_name;
    status.width = session.width;
    status.height = session.height;
    status.fps = session.fps;
    status.quality = session.profile.key;
    status.protocol = "Android";
    status.bitrate = info.bitrate;
    status.latency_ms = session.latency_ms;
    status.decoder = ANDROID_DECODER_LABEL;
    _player_hub.set_status(status);
}

void VistrelReceiver::_run_statistics_cycle(Session& session) {
    const double now = monotonic_seconds();
    const double elapsed = now - session.interval_started;
    if (elapsed < STATISTICS_INTERVAL_SECONDS || session.width == 0 || session.height == 0) return;
    Json stats = Json::object();
    stats["kind"] = "stream-stats";
    stats["protocol"] = "Android";
    stats["width"] = session.width;
    stats["height"] = session.height;
    stats["fps"] = session.fps;
    stats["bitrate"] = truncated(static_cast<double>(session.interval_bytes) * 8.0 / elapsed);
    stats["configuredBitrate"] = _current_bitrate.load();
    stats["latencyMs"] = session.latency_ms;
    stats["decoder"] = ANDROID_DECODER_LABEL;
    _player_hub.broadcast(page_json(stats));
    send_control(_current_bitrate.load(), false, monotonic_ns());
    session.interval_bytes = 0;
    session.interval_started = now;
}

void VistrelReceiver::_clean_up(const std::shared_ptr<SenderConnection>& connection, Session& session,
                                const std::optional<std::string>& failure) {
    if (failure && session.claimed) log::warning("Connection ended: %s", *failure);
    if (session.claimed) {
        std::lock_guard guard(_active_lock);
        if (_active_connection == connection) _active_connection.reset();
    }
    if (session.claimed) {
        connection->shutdown_both();
        std::lock_guard guard(_control_lock);
        connection->close();
    } else {
        connection->close();
    }
    if (!session.claimed) return;
    run_safely([this] { _arbiter.release_android(); });
    _current_profile.store(nullptr);
    if (!_stop_event.is_set()) _set_waiting_after_session(session.device_name);
}

void VistrelReceiver::_set_waiting_after_session(const std::string& device_name) {
    ReceiverStatus status;
    status.state = "waiting";
    status.title = "投屏已结束";
    status.detail = device_name + " 已断开，可重新连接";
    status.quality = _settings.quality();
    _player_hub.set_status(status);
}

// ---- Bitrate control ---------------------------------------------------------------------------

bool VistrelReceiver::on_player_event(const Json& event) {
    const auto kind = event.find("event");
    if (kind == event.end() || *kind != "player-stats") return true;
    const auto detail = event.find("detail");
    if (detail == event.end() || !detail->is_object()) return true;
    const std::shared_ptr<const QualityProfile> profile = _current_profile.load();
    if (!profile || !profile->adaptive) return true;

    const auto read_count = [&detail](const char* name) -> std::optional<std::int64_t> {
        const auto member = detail->find(name);
        if (member == detail->end()) return 0;
        return protocol::read_integer(*member);
    };
    const std::optional<std::int64_t> received_value = read_count("received");
    const std::optional<std::int64_t> dropped_value = read_count("dropped");
    if (!received_value || !dropped_value) return false;
    const std::int64_t received = std::max<std::int64_t>(1, *received_value);
    const std::int64_t dropped = std::max<std::int64_t>(0, *dropped_value);
    const double drop_ratio = static_cast<double>(dropped) / static_cast<double>(received);

    const long long ceiling = profile->bitrate;
    const long long current = _current_bitrate.load();
    const long long old = current != 0 ? current : ceiling;
    long long next = old;
    if (drop_ratio >= HIGH_DROP_RATIO) {
        const long long floor = std::max(MIN_FLOOR, truncated(static_cast<double>(ceiling) * FLOOR_SHARE));
        next = std::max(floor, truncated(static_cast<double>(old) * CUT_FACTOR));
        _stable_intervals = 0;
    } else if (drop_ratio <= LOW_DROP_RATIO && old < ceiling) {
        if (_stable_intervals.fetch_add(1) + 1 >= REPORTS_BEFORE_RAISE) {
            next = std::min(ceiling, truncated(static_cast<double>(old) * RAISE_FACTOR));
            _stable_intervals = 0;
        }
    } else {
        _stable_intervals = 0;
    }
    const long long smallest = std::max(MIN_CHANGE, truncated(static_cast<double>(old) * MIN_CHANGE_SHARE));
    if (std::llabs(next - old) >= smallest) {
        _current_bitrate = next;
        log::info("Adaptive bitrate %s -> %s drop_ratio=%s", old, next, ratio_text(drop_ratio));
        send_control(next, drop_ratio >= HIGH_DROP_RATIO);
    }
    return true;
}

QualityChange VistrelReceiver::set_quality(const std::string& quality) {
    _settings.set_quality(quality);
    const QualityProfile profile = find_profile(quality).value();
    log::info("Quality preference changed to %s", quality);
    bool active = false;
    {
        std::lock_guard guard(_active_lock);
        active = _active_connection != nullptr;
    }
    if (active) {
        _current_profile.store(std::make_shared<const QualityProfile>(profile));
        _current_bitrate = profile.bitrate;
        send_control(profile.bitrate, true);
    }
    return {profile.key, profile.label, active};
}

void VistrelReceiver::send_control(std::int64_t bitrate, bool request_key_frame, std::optional<std::uint64_t> ping_nonce) {
    std::shared_ptr<SenderConnection> connection;
    {
        std::lock_guard guard(_active_lock);
        connection = _active_connection;
    }
    if (!connection) return;
    const std::string line = protocol::control_line(bitrate, request_key_frame, ping_nonce);
    try {
        std::lock_guard guard(_control_lock);
        connection->write_all(line);
    } catch (const std::runtime_error&) {
        log::debug("Unable to send control message");
    }
}

}  // namespace vistrel
