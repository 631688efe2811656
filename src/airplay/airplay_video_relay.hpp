// AirPlayVideoRelay: the AirPlay server's mirror stream to the page: the server shows
// nothing itself. The page decodes and shows it as it does an Android
// stream, with the same statistics, full screen and controls.
//
// A listener on 127.0.0.1 at a free port. The server, our own child, is given the port and a
// fresh token in its environment; it connects, sends the token and a line end, then each access
// unit as one message: a 4-byte big-endian length, then the page's frame message (type, pts,
// H.264 Annex B). The relay hands each one to the hub. Beside the picture come the sound
// messages, same framing, the sender's clock in the pts: type 4 the decoded sound (sample rate
// u32 big-endian, channels u8, 16-bit little-endian interleaved PCM), type 5 the sender's volume
// (dB, IEEE-754 single, big-endian). They go to the hub only when the relay is told to forward
// sound (a page that plays it) and while the device's session is allowed (allow_sound); otherwise
// they are read and dropped. Only a connection that sends
// the current token within TOKEN_WAIT is read; one that sends another token, nothing, or a
// malformed message is closed, and one with the token replaces the connection before it (a
// restarted server).
//
// Owns the listening socket, the connections and the thread "VistrelAirPlayVideo", which alone
// accepts, reads and closes them, never blocking longer than POLL_WAIT without looking at the
// stop flag. The main thread calls start() and stop() (also from the destructor); the AirPlay
// supervisor calls renew_token() and reads port() and token() before each launch.
// Locks: `_token_lock`, a leaf, guards the token; `_join_lock` is held only by stop(). The hub is
// called with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"

namespace vistrel {

class PlayerHub;

// Longest wait for a new connection's token.
inline constexpr std::chrono::milliseconds AIRPLAY_RELAY_TOKEN_WAIT{2000};
// Largest message: the type, the pts and an access unit as large as an Android sender's may be.
inline constexpr std::uint32_t AIRPLAY_RELAY_MESSAGE_LIMIT = 9 + 8 * 1024 * 1024;
// The sound messages' types, beside the picture's frame types (player_hub.hpp).
inline constexpr std::uint8_t AIRPLAY_SOUND_MESSAGE = 4;
inline constexpr std::uint8_t AIRPLAY_VOLUME_MESSAGE = 5;
inline constexpr std::size_t AIRPLAY_SOUND_HEADER_SIZE = 5;  // sample rate, channels

class AirPlayVideoRelay {
public:
    // forward_sound: the sound messages go to the hub too (the page plays them).
    explicit AirPlayVideoRelay(PlayerHub& player_hub, bool forward_sound = false);
    ~AirPlayVideoRelay();
    AirPlayVideoRelay(const AirPlayVideoRelay&) = delete;
    AirPlayVideoRelay& operator=(const AirPlayVideoRelay&) = delete;

    // Opens the listener and starts the thread; throws boost::system::system_error or OsError
    // when the listener or the token cannot be had.
    void start();
    // Closes everything and joins the thread. Idempotent; two calls may overlap.
    void stop();

    // The listening port; 0 before start().
    unsigned short port() const { return _port; }
    // A new token for the next server; a connection made with the old one stays until replaced.
    void renew_token();
    std::string token() const;

    // Whether the current device was allowed: until then, and after its session, no sound reaches
    // the page even if the server sends some. Any thread.
    void allow_sound(bool allowed) { _sound_allowed = allowed; }

    // Frames handed to the hub since start (tests, logs).
    std::uint64_t frames_relayed() const { return _frames_relayed; }
    // Sound and volume messages taken from the server since start, forwarded or not.
    std::uint64_t sound_messages() const { return _sound_messages; }

private:
    struct Sockets;
    struct Peer;

    void _serve();
    void _accept_pending();
    void _read_pending();
    void _read_stream();
    // Closes the stream's connection, saying why.
    void _end_stream(bool well_formed);
    // Hands over every whole message in the stream's buffer; false on a malformed one.
    bool _relay_messages(std::vector<std::uint8_t>& buffer);

    PlayerHub& _player_hub;
    const bool _forward_sound;
    std::unique_ptr<Sockets> _sockets;  // "VistrelAirPlayVideo" only, after start()
    Event _stop;
    std::mutex _join_lock;  // held while joining, so that two stop() calls may overlap
    std::thread _thread;
    std::atomic<unsigned short> _port{0};
    std::atomic<std::uint64_t> _frames_relayed{0};
    std::atomic<std::uint64_t> _sound_messages{0};
    std::atomic<bool> _sound_seen{false};  // the first sound message was logged
    std::atomic<bool> _sound_allowed{false};

    mutable std::mutex _token_lock;  // guards _token
    std::string _token;
};

}  // namespace vistrel
