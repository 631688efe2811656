// VistrelReceiver: the session server (accept loop) and the handling of one connection.
#include "receiver/vistrel_receiver.hpp"
#include "receiver/vistrel_receiver_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>

#include <boost/asio/socket_base.hpp>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/settings_store.hpp"
#include "core/text.hpp"
#include "platform/exclusive_port.hpp"
#include "platform/socket_wait.hpp"
#include "platform/uninheritable.hpp"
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
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(200);
// Descriptors kept free below the point where accepting failed for want of them: for the session
// (its lock file), the log, the pages and the next accepts.
constexpr std::size_t DESCRIPTOR_HEADROOM = 16;
// The fewest connections without a session a descriptor shortage may leave room for.
constexpr std::size_t FEWEST_UNSETTLED = 8;
// A lowered total stands until descriptors have not run out for this long.
constexpr auto DESCRIPTOR_CEILING_MEMORY = std::chrono::seconds(60);
// How often the accept loop looks whether closed connections have given their descriptors back.
constexpr auto DESCRIPTOR_WAIT = std::chrono::milliseconds(10);

bool is_descriptor_shortage(const boost::system::error_code& error) {
    return error == asio::error::no_descriptors || error == boost::system::error_code(ENFILE, boost::system::system_category());
}
constexpr double STATISTICS_INTERVAL_SECONDS = 2.0;
constexpr int PACKETS_PER_LOG_LINE = 300;

std::uint64_t monotonic_ns() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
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

// What one connection's thread knows about its session; nobody else sees it.
struct VistrelReceiver::Session {
    bool claimed = false;
    std::string device_name{protocol::DEFAULT_DEVICE_NAME};
    std::string address;  // the sender's, for the summaries of its lines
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

// ---- Accept loop -----------------------------------------------------------------------------

bool VistrelReceiver::_open_listener() {
    try {
        auto acceptor = std::make_unique<tcp::acceptor>(_io);
        const tcp::endpoint endpoint(asio::ip::make_address(_options.bind_address), _options.video_port);
        platform::open_uninheritable(*acceptor, endpoint.protocol());
        platform::make_port_exclusive(*acceptor);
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
    bool reported = false;  // the current run of failed accepts is logged
    while (!_stop_event.is_set()) {
        if (!platform::wait_readable(native, ACCEPT_WAIT)) continue;
        if (!_descriptors_to_spare()) {
            _stop_event.wait_for(DESCRIPTOR_WAIT);
            continue;
        }
        boost::system::error_code ec;
        tcp::socket socket(_io);
        {
            std::lock_guard guard(_server_lock);
            if (!_server_socket->is_open()) break;
            platform::accept_uninheritable(*_server_socket, socket, ec);
        }
        if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
        if (ec) {
            if (_accept_failed_for_good(ec, reported)) break;
            if (is_descriptor_shortage(ec)) _shed_for_descriptors();
            _stop_event.wait_for(ACCEPT_RETRY_DELAY);
            continue;
        }
        if (reported && _accept_failure_log.admit("accept")) log::info("Video server accepting again");
        reported = false;
        _start_client_thread(std::move(socket));
    }
    std::lock_guard guard(_server_lock);
    boost::system::error_code ignored;
    _server_socket->close(ignored);
    _video_listening = false;
}

bool VistrelReceiver::_accept_failed_for_good(const boost::system::error_code& error, bool& reported) {
    // Resources run out under load and come back; the peer's abort concerns that peer only.
    static const std::array<boost::system::error_code, 5> passing = {
        make_error_code(asio::error::no_descriptors), boost::system::error_code(ENFILE, boost::system::system_category()),
        make_error_code(asio::error::no_buffer_space), make_error_code(asio::error::no_memory),
        make_error_code(asio::error::connection_aborted)};
    if (std::find(passing.begin(), passing.end(), error) == passing.end()) return true;
    // Once per run of failures, and runs that keep coming back are summarised.
    if (!reported && _accept_failure_log.admit("accept"))
        log::warning("Video server accept failed, retrying: %s", error.message());
    reported = true;
    return false;
}

bool VistrelReceiver::_descriptors_to_spare() {
    if (std::chrono::steady_clock::now() - _last_shortage > DESCRIPTOR_CEILING_MEMORY) _unsettled_ceiling = NO_CEILING;
    if (_unsettled_ceiling == NO_CEILING) return true;
    std::size_t holding = 0;
    std::size_t closing = 0;
    {
        std::lock_guard guard(_clients_lock);
        for (const auto& entry : _client_threads) {
            const Client& client = *entry.client;
            if (client.settled.load()) continue;
            ++holding;
            closing += client.evicted;
        }
    }
    // Connections closed to make room still hold their descriptors until their threads close them:
    // accepting before then would run out again, the allowed session's lock file with it.
    if (holding < _unsettled_ceiling) return true;
    if (closing == 0) _evict_one_unsettled("descriptors");
    return false;
}

void VistrelReceiver::_shed_for_descriptors() {
    std::size_t unsettled = 0;
    {
        std::lock_guard guard(_clients_lock);
        for (const auto& entry : _client_threads) {
            const Client& client = *entry.client;
            // Connections closed to make room free their descriptors as their threads end.
            if (client.evicted && !client.done.load()) return;
            unsettled += !client.settled.load() && !client.evicted;
        }
    }
    // Accepting again at once would hand every descriptor freed to the next of a crowd, and leave
    // none for an allowed session's lock file: for a while the total stays below this point.
    _last_shortage = std::chrono::steady_clock::now();
    const std::size_t ceiling = unsettled > FEWEST_UNSETTLED + DESCRIPTOR_HEADROOM ? unsettled - DESCRIPTOR_HEADROOM
                                                                                     : FEWEST_UNSETTLED;
    if (ceiling < _unsettled_ceiling) {
        _unsettled_ceiling = ceiling;
        log::warning("Video server holds at most %s connections without a session: out of descriptors", ceiling);
    }
    while (_unsettled_count() > _unsettled_ceiling && _evict_one_unsettled("descriptors")) {
    }
}

std::size_t VistrelReceiver::_unsettled_count() {
    std::lock_guard guard(_clients_lock);
    return static_cast<std::size_t>(std::count_if(_client_threads.begin(), _client_threads.end(), [](const auto& entry) {
        return !entry.client->settled.load() && !entry.client->evicted;
    }));
}

bool VistrelReceiver::_make_room_for_unsettled(const std::string& address) {
    std::size_t total = 0;
    std::size_t from_address = 0;
    {
        std::lock_guard guard(_clients_lock);
        for (const auto& entry : _client_threads) {
            const Client& client = *entry.client;
            if (client.settled.load() || client.evicted) continue;
            ++total;
            if (client.connection->address() == address) ++from_address;
        }
    }
    if (from_address >= _options.unsettled_per_source) return false;
    if (total < std::min(_options.unsettled_total, _unsettled_ceiling)) return true;
    return _evict_one_unsettled("total");
}

bool VistrelReceiver::_evict_one_unsettled(const char* reason) {
    // Connections still on their first line, by address, oldest first: the ones that may make
    // room. The addresses in the order of their oldest such connection (the list is in accept order).
    std::map<std::string, std::vector<Client*>> waiting_for_line;
    std::vector<const std::vector<Client*>*> by_oldest;
    std::lock_guard guard(_clients_lock);
    for (const auto& entry : _client_threads) {
        Client& client = *entry.client;
        if (client.settled.load() || client.evicted || client.deciding.load()) continue;
        auto& clients = waiting_for_line[client.connection->address()];
        if (clients.empty()) by_oldest.push_back(&clients);
        clients.push_back(&client);
    }
    // The address holding the most such connections (on a tie, the one whose oldest waits
    // longest) gives up its oldest, so that many addresses together cannot shut a newcomer out.
    const std::vector<Client*>* most = nullptr;
    for (const auto* clients : by_oldest) {
        if (!most || clients->size() > most->size()) most = clients;
    }
    if (!most) return false;  // every one waits for the user: the waiting line bounds those
    Client& victim = *most->front();
    victim.evicted = true;
    victim.connection->shutdown_both();
    if (_eviction_log.admit(victim.connection->address()))
        log::info("Connection without a session closed to make room from=%s holding=%s reason=%s",
                  victim.connection->address(), most->size(), reason);
    return true;
}

void VistrelReceiver::_start_client_thread(tcp::socket socket) {
    _reap_client_threads(false);
    std::shared_ptr<Client> client;
    try {
        client = std::make_shared<Client>(std::make_shared<SenderConnection>(std::move(socket)));
    } catch (const std::exception&) {
        return;  // the socket went away before we could look at it
    }
    const std::shared_ptr<SenderConnection>& connection = client->connection;
    // Over the caps: closed at once, so that one host cannot hold threads without end.
    if (!_make_room_for_unsettled(connection->address())) return connection->close();
    try {
        std::thread thread = start_named_thread("VistrelClient-" + connection->address(), [this, client] {
            _handle_connection(client);
            client->settled = true;
            client->done = true;
        });
        std::lock_guard guard(_clients_lock);
        _client_threads.push_back({std::move(thread), client});
        if (_stop_event.is_set()) connection->shutdown_both();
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
            if (all || it->client->done.load()) {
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

void VistrelReceiver::_handle_connection(const std::shared_ptr<Client>& client) {
    const std::shared_ptr<SenderConnection>& connection = client->connection;
    Session session;
    std::optional<std::string> failure;
    try {
        if (_decide(connection, session, *client)) _stream(*connection, session);
    } catch (...) {
        failure = failure_message(std::current_exception());
    }
    _clean_up(connection, session, failure);
}

// First line and deciding phase. True once the session owns the display and READY is written.
protocol::FirstLine VistrelReceiver::_read_first_line(SenderConnection& connection) {
    // Each read waits at most first_line_timeout, and all of them together first_line_deadline.
    const auto deadline = std::chrono::steady_clock::now() + _options.first_line_deadline;
    const auto read_some = [&](std::span<std::uint8_t> buffer) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw SocketTimeout();
        connection.set_timeout(std::min(_options.first_line_timeout, left));
        return connection.read_some(buffer);
    };
    return protocol::read_first_line(read_some);
}

bool VistrelReceiver::_decide(const std::shared_ptr<SenderConnection>& connection, Session& session, Client& client) {
    const protocol::FirstLine first = _read_first_line(*connection);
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
    session.address = connection->address();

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
    client.deciding = true;
    // A sender that gives up while it waits in line leaves the line (its prompt, once shown, stays).
    const auto sender_gone = [&connection] { return connection->peer_gone(); };
    const bool allowed = !_stop_event.is_set() && _approval_manager.request("Android", session.device_name, "",
                                                                           connection->address(), "", &_stop_event,
                                                                           sender_gone);
    client.deciding = false;
    if (!allowed) {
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
            client.settled = true;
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
        } else if (session.packet_count % PACKETS_PER_LOG_LINE == 0 && _packet_log.admit(session.address)) {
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
    const std::int64_t target = _bitrate_target();
    if (_stream_info_log.admit(session.address))
        log::info("Stream info device=%s size=%sx%s fps=%s bitrate=%s quality=%s", session.device_name, session.width,
                  session.height, session.fps, target, info.quality.value_or(session.profile.key));
    ReceiverStatus status;
    status.state = "streaming";
    status.title = "正在接收 " + session.device_name;
    status.detail = std::to_string(session.width) + " × " + std::to_string(session.height) + " · " +
                    std::to_string(session.fps) + " fps · " + session.profile.label;
    status.device_name = session.device_name;
    status.width = session.width;
    status.height = session.height;
    status.fps = session.fps;
    // The page's quality selects follow this: the stored choice, changed or not during the session
    // (the detail above keeps the profile the session started with).
    status.quality = _settings.quality();
    status.protocol = "Android";
    status.bitrate = target;
    status.latency_ms = session.latency_ms;
    status.decoder = ANDROID_DECODER_LABEL;
    // A sender may repeat its stream info at will: the pages and the tray hear only a change.
    if (status == _player_hub.status()) return;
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
    const std::int64_t target = _bitrate_target();
    stats["configuredBitrate"] = target;
    stats["latencyMs"] = session.latency_ms;
    stats["decoder"] = ANDROID_DECODER_LABEL;
    _player_hub.broadcast(page_json(stats));
    send_control(target, false, monotonic_ns());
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

}  // namespace vistrel
