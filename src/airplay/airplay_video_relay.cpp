#include "airplay/airplay_video_relay.hpp"

#include <algorithm>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/thread.hpp"
#include "platform/secure_random.hpp"
#include "platform/socket_wait.hpp"
#include "platform/uninheritable.hpp"
#include "player/listen_socket.hpp"
#include "player/player_hub.hpp"

namespace vistrel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Longest sleep of the thread without looking at the stop flag or a newcomer.
constexpr std::chrono::milliseconds POLL_WAIT{200};
// While a newcomer proves itself, the stream is read in these short turns.
constexpr std::chrono::milliseconds SHARED_WAIT{10};
constexpr std::size_t TOKEN_BYTES = 16;
constexpr std::size_t READ_CHUNK = 64 * 1024;

// Compares without stopping at the first difference, so the time taken tells nothing.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

std::uint64_t big_endian(const std::uint8_t* bytes, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return value;
}

}  // namespace

// One accepted connection and what has been read from it.
struct AirPlayVideoRelay::Peer {
    explicit Peer(tcp::socket accepted) : socket(std::move(accepted)) { socket.non_blocking(true); }
    tcp::socket socket;
    std::vector<std::uint8_t> buffer;
    std::chrono::steady_clock::time_point deadline;  // for the token

    platform::NativeSocket native() { return static_cast<platform::NativeSocket>(socket.native_handle()); }
    // What is there to read now, appended; false when the peer closed or failed.
    bool read_available() {
        std::uint8_t chunk[READ_CHUNK];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t got = socket.read_some(asio::buffer(chunk, sizeof(chunk)), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
            if (ec || got == 0) return false;
            buffer.insert(buffer.end(), chunk, chunk + got);
            if (got < sizeof(chunk)) return true;
        }
    }
    void close() {
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }
};

struct AirPlayVideoRelay::Sockets {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::unique_ptr<Peer> pending;  // proving its token
    std::unique_ptr<Peer> stream;   // the server whose frames are relayed
};

AirPlayVideoRelay::AirPlayVideoRelay(PlayerHub& player_hub, bool forward_sound)
    : _player_hub(player_hub), _forward_sound(forward_sound) {}

AirPlayVideoRelay::~AirPlayVideoRelay() { stop(); }

void AirPlayVideoRelay::start() {
    if (_sockets) return;
    renew_token();
    auto sockets = std::make_unique<Sockets>();
    listen_on_loopback(sockets->acceptor, 0);
    _port = sockets->acceptor.local_endpoint().port();
    _sockets = std::move(sockets);
    _thread = start_named_thread("VistrelAirPlayVideo", [this] { _serve(); });
    log::info("AirPlay video relay listening on %s", _port.load());
}

void AirPlayVideoRelay::stop() {
    _stop.set();
    std::lock_guard guard(_join_lock);
    if (_thread.joinable()) _thread.join();
}

void AirPlayVideoRelay::renew_token() {
    std::string token = text::hex(platform::secure_random_bytes(TOKEN_BYTES));
    std::lock_guard guard(_token_lock);
    _token = std::move(token);
}

std::string AirPlayVideoRelay::token() const {
    std::lock_guard guard(_token_lock);
    return _token;
}

void AirPlayVideoRelay::_serve() {
    Sockets& s = *_sockets;
    const auto listener = static_cast<platform::NativeSocket>(s.acceptor.native_handle());
    while (!_stop.is_set()) {
        if (s.stream) {
            if (platform::wait_readable(s.stream->native(), s.pending ? SHARED_WAIT : POLL_WAIT)) _read_stream();
        } else if (s.pending) {
            platform::wait_readable(s.pending->native(), SHARED_WAIT);
        } else {
            platform::wait_readable(listener, POLL_WAIT);
        }
        if (platform::wait_readable(listener, std::chrono::milliseconds(0))) _accept_pending();
        if (s.pending) _read_pending();
    }
    if (s.pending) s.pending->close();
    if (s.stream) s.stream->close();
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
}

// The newest newcomer is the one that may be the server: it replaces one still proving itself.
void AirPlayVideoRelay::_accept_pending() {
    Sockets& s = *_sockets;
    tcp::socket socket(s.io);
    boost::system::error_code ec;
    platform::accept_uninheritable(s.acceptor, socket, ec);
    if (ec) return;
    if (s.pending) s.pending->close();
    s.pending = std::make_unique<Peer>(std::move(socket));
    s.pending->deadline = std::chrono::steady_clock::now() + AIRPLAY_RELAY_TOKEN_WAIT;
}

void AirPlayVideoRelay::_read_pending() {
    Sockets& s = *_sockets;
    Peer& peer = *s.pending;
    const bool open = peer.read_available();
    const auto line_end = std::find(peer.buffer.begin(), peer.buffer.end(), std::uint8_t{'\n'});
    const std::string expected = token();
    if (line_end == peer.buffer.end()) {
        if (open && peer.buffer.size() <= expected.size() && std::chrono::steady_clock::now() < peer.deadline) return;
        log::warning("AirPlay video relay: a connection without the token closed");
        peer.close();
        s.pending.reset();
        return;
    }
    if (!same_text(std::string(peer.buffer.begin(), line_end), expected)) {
        log::warning("AirPlay video relay: a connection with a wrong token closed");
        peer.close();
        s.pending.reset();
        return;
    }
    peer.buffer.erase(peer.buffer.begin(), line_end + 1);
    if (s.stream) s.stream->close();
    s.stream = std::move(s.pending);
    log::info("AirPlay video relay: the server connected");
    // Frames sent right after the token arrived with it.
    const bool well_formed = _relay_messages(s.stream->buffer);
    if (!open || !well_formed) _end_stream(well_formed);
}

void AirPlayVideoRelay::_read_stream() {
    const bool open = _sockets->stream->read_available();
    const bool well_formed = _relay_messages(_sockets->stream->buffer);
    if (!open || !well_formed) _end_stream(well_formed);
}

void AirPlayVideoRelay::_end_stream(bool well_formed) {
    if (!well_formed) log::warning("AirPlay video relay: a malformed message; the connection closed");
    else log::info("AirPlay video relay: the server disconnected");
    _sockets->stream->close();
    _sockets->stream.reset();
}

bool AirPlayVideoRelay::_relay_messages(std::vector<std::uint8_t>& buffer) {
    std::size_t used = 0;
    bool well_formed = true;
    while (buffer.size() - used >= 4) {
        const std::uint64_t length = big_endian(buffer.data() + used, 4);
        if (length < FRAME_PREFIX_SIZE || length > AIRPLAY_RELAY_MESSAGE_LIMIT) {
            well_formed = false;
            break;
        }
        if (buffer.size() - used - 4 < length) break;
        const std::uint8_t* message = buffer.data() + used + 4;
        const std::uint8_t type = message[0];
        const std::uint64_t pts = big_endian(message + 1, 8);
        const std::size_t payload = length - FRAME_PREFIX_SIZE;
        if (type == AIRPLAY_SOUND_MESSAGE || type == AIRPLAY_VOLUME_MESSAGE) {
            const bool sound_shape = type == AIRPLAY_SOUND_MESSAGE
                                         ? payload > AIRPLAY_SOUND_HEADER_SIZE && message[FRAME_PREFIX_SIZE + 4] > 0 &&
                                               (payload - AIRPLAY_SOUND_HEADER_SIZE) % (2u * message[FRAME_PREFIX_SIZE + 4]) == 0
                                         : payload == 4;
            if (!sound_shape) {
                well_formed = false;
                break;
            }
            ++_sound_messages;
            const bool forwarded = _forward_sound && _sound_allowed;
            if (type == AIRPLAY_SOUND_MESSAGE && !_sound_seen.exchange(true))
                log::info("AirPlay video relay: first sound rate=%s channels=%s forwarded=%s",
                          big_endian(message + FRAME_PREFIX_SIZE, 4), int{message[FRAME_PREFIX_SIZE + 4]}, forwarded);
            if (forwarded) _player_hub.broadcast_frame(type, pts, std::span(message + FRAME_PREFIX_SIZE, payload));
            used += 4 + length;
            continue;
        }
        if (type != FRAME_CONFIG && type != FRAME_KEY && type != FRAME_DELTA) {
            well_formed = false;
            break;
        }
        // Counted first: a page may see the frame before the broadcast returns.
        if (_frames_relayed++ == 0) log::info("AirPlay video relay: first frame type=%s bytes=%s", int{type}, length);
        _player_hub.broadcast_frame(type, pts, std::span(message + FRAME_PREFIX_SIZE, payload));
        used += 4 + length;
    }
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    return well_formed;
}

}  // namespace vistrel
