// The mirror stream and the decoded sound handed to the receiver, which shows and plays them in
// its own page (where this server shows and plays nothing itself). The receiver listens on
// 127.0.0.1 at $VISTREL_VIDEO_PORT and takes only a connection that first sends
// $VISTREL_VIDEO_TOKEN and a line end; after it, every access unit and every decoded audio frame
// goes as one message:
//
//   length (u32, big-endian, the bytes after it)  type (u8)  pts (u64, big-endian, microseconds)
//   type 1 SPS+PPS, 2 key frame, 3 delta frame: the access unit (H.264 Annex B)
//   type 4 sound: sample rate (u32, big-endian), channels (u8), 16-bit little-endian interleaved PCM
//   type 5 volume: the sender's volume in dB (IEEE-754 single, big-endian; 0 full, -30 the least
//          audible, -144 muted); pts 0
//
// Picture and sound carry the sender's own clock (its NTP time), so the page can play them on one
// schedule. Threads: the mirror thread sends the picture, the audio thread the sound and volume;
// `relay_lock` serialises them on the one connection. A receiver that stops reading holds the
// sending thread for at most SEND_TIMEOUT_MS per message; the connection is then dropped and
// tried again after RECONNECT_PAUSE.
#include "vistrel_contract.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifdef VISTREL_AUDIO_DECODER
#include "vistrel_audio_decoder.h"
#endif

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

namespace {

constexpr unsigned char FRAME_CONFIG = 1;
constexpr unsigned char FRAME_KEY = 2;
constexpr unsigned char FRAME_DELTA = 3;
constexpr unsigned char FRAME_SOUND = 4;
constexpr unsigned char FRAME_VOLUME = 5;
constexpr unsigned NAL_IDR = 5;
constexpr unsigned NAL_SPS = 7;
constexpr unsigned NAL_PPS = 8;
constexpr int SEND_TIMEOUT_MS = 1000;
constexpr auto RECONNECT_PAUSE = std::chrono::seconds(1);

#ifdef _WIN32
using RelaySocket = SOCKET;
const RelaySocket NO_SOCKET = INVALID_SOCKET;
void close_socket(RelaySocket s) { closesocket(s); }
#else
using RelaySocket = int;
constexpr RelaySocket NO_SOCKET = -1;
void close_socket(RelaySocket s) { close(s); }
#endif

std::string env_text(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

void say(const std::string &text) {
    std::fputs(("vistrel: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::mutex relay_lock;  // guards `relay` and the connection's writes

// Under relay_lock.
struct Relay {
    RelaySocket socket = NO_SOCKET;
    std::vector<unsigned char> config;  // the stream's last SPS and PPS, sent first on a new connection
    bool config_sent = false;           // on this connection
    bool key_sent = false;              // on this connection; delta frames before it cannot be decoded
    std::chrono::steady_clock::time_point next_attempt{};
    bool failing = false;  // the current run of failures was told
    bool told_h265 = false;
} relay;

// The type of each NAL unit and where its start code begins.
struct Nal {
    std::size_t start_code;
    unsigned type;
};

std::vector<Nal> nal_units(const unsigned char *data, std::size_t length) {
    std::vector<Nal> units;
    for (std::size_t i = 0; i + 3 < length; ++i) {
        if (data[i] != 0 || data[i + 1] != 0) continue;
        std::size_t header = 0;
        if (data[i + 2] == 1) header = i + 3;
        else if (data[i + 2] == 0 && data[i + 3] == 1 && i + 4 < length) header = i + 4;
        if (header == 0) continue;
        units.push_back({i, data[header] & 0x1Fu});
        i = header;
    }
    return units;
}

bool send_all(const unsigned char *bytes, std::size_t length) {
    while (length > 0) {
        const int chunk = length > (1u << 20) ? (1 << 20) : static_cast<int>(length);
#ifdef _WIN32
        const int sent = send(relay.socket, reinterpret_cast<const char *>(bytes), chunk, 0);
#else
        const ssize_t sent = send(relay.socket, bytes, static_cast<std::size_t>(chunk), MSG_NOSIGNAL);
#endif
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

bool send_message(unsigned char type, std::uint64_t pts_us, const unsigned char *payload, std::size_t length) {
    unsigned char header[13];
    const std::uint64_t size = 9 + static_cast<std::uint64_t>(length);
    for (int i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(size >> (24 - 8 * i));
    header[4] = type;
    for (int i = 0; i < 8; ++i) header[5 + i] = static_cast<unsigned char>(pts_us >> (56 - 8 * i));
    return send_all(header, sizeof(header)) && send_all(payload, length);
}

void set_send_timeout(RelaySocket s) {
#ifdef _WIN32
    const DWORD timeout = SEND_TIMEOUT_MS;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&timeout), sizeof(timeout));
#else
    timeval timeout{SEND_TIMEOUT_MS / 1000, (SEND_TIMEOUT_MS % 1000) * 1000};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
#endif
    int on = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char *>(&on), sizeof(on));
}

void drop_connection(const std::string &why) {
    if (relay.socket != NO_SOCKET) close_socket(relay.socket);
    relay.socket = NO_SOCKET;
    relay.next_attempt = std::chrono::steady_clock::now() + RECONNECT_PAUSE;
    if (!relay.failing) say("video relay unavailable: " + why);
    relay.failing = true;
}

bool connect_to_receiver() {
    const auto now = std::chrono::steady_clock::now();
    if (now < relay.next_attempt) return false;
    const long port = std::strtol(env_text("VISTREL_VIDEO_PORT").c_str(), nullptr, 10);
    if (port <= 0 || port > 65535) {
        drop_connection("no valid port");
        return false;
    }
#ifdef _WIN32
    relay.socket = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
#else
    relay.socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
    if (relay.socket == NO_SOCKET) {
        drop_connection("no socket");
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(relay.socket, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) != 0) {
        drop_connection("connection refused");
        return false;
    }
    set_send_timeout(relay.socket);
    const std::string greeting = env_text("VISTREL_VIDEO_TOKEN") + "\n";
    if (!send_all(reinterpret_cast<const unsigned char *>(greeting.data()), greeting.size())) {
        drop_connection("connection lost");
        return false;
    }
    if (relay.failing) say("video relay connected");
    relay.failing = false;
    relay.config_sent = false;
    relay.key_sent = false;
    return true;
}

// The leading SPS and PPS of an access unit, if it begins with them.
std::size_t config_length(const std::vector<Nal> &units, std::size_t length) {
    std::size_t end = 0;
    for (const Nal &unit : units) {
        if (unit.type != NAL_SPS && unit.type != NAL_PPS) return end == 0 ? 0 : unit.start_code;
        end = length;
    }
    return end;
}

// False when the connection failed while sending.
bool relay_access_unit(const unsigned char *data, std::size_t length, std::uint64_t pts_us) {
    const std::vector<Nal> units = nal_units(data, length);
    const std::size_t config = config_length(units, length);
    if (config > 0) relay.config.assign(data, data + config);
    bool key = false;
    for (const Nal &unit : units) key = key || unit.type == NAL_IDR;
    if (relay.socket == NO_SOCKET && !connect_to_receiver()) return true;
    // A new connection starts with the stream's parameters, then waits for a key frame.
    if (!relay.config.empty() && (config > 0 || !relay.config_sent)) {
        if (!send_message(FRAME_CONFIG, pts_us, relay.config.data(), relay.config.size())) return false;
        relay.config_sent = true;
    }
    if (!key && !relay.key_sent) return true;
    if (!send_message(key ? FRAME_KEY : FRAME_DELTA, pts_us, data, length)) return false;
    relay.key_sent = relay.key_sent || key;
    return true;
}

}  // namespace

bool vistrel_video_relayed(void) {
    return !env_text("VISTREL_VIDEO_PORT").empty() && !env_text("VISTREL_VIDEO_TOKEN").empty();
}

void vistrel_video_relay(const unsigned char *data, int length, bool is_h265, uint64_t time_ns) {
    if (!data || length <= 0 || !vistrel_video_relayed()) return;
    if (is_h265) {
        if (!relay.told_h265) say("H.265 mirror stream not relayed");
        relay.told_h265 = true;
        return;
    }
    std::lock_guard<std::mutex> guard(relay_lock);
    if (!relay_access_unit(data, static_cast<std::size_t>(length), time_ns / 1000)) drop_connection("connection lost");
}

namespace {

// Under relay_lock; music alone opens the connection as the picture does.
void send_sound_message(unsigned char type, std::uint64_t pts_us, const std::vector<unsigned char> &payload) {
    if (relay.socket == NO_SOCKET && !connect_to_receiver()) return;
    if (!send_message(type, pts_us, payload.data(), payload.size())) drop_connection("connection lost");
}

#ifdef VISTREL_AUDIO_DECODER
std::mutex decoder_lock;  // guards `decoder` and `told_undecodable`
VistrelAudioDecoder decoder;
bool told_undecodable = false;
#endif

}  // namespace

void vistrel_audio_format(unsigned char ct) {
#ifdef VISTREL_AUDIO_DECODER
    if (!vistrel_video_relayed()) return;
    std::lock_guard<std::mutex> guard(decoder_lock);
    if (decoder.is_open() && decoder.type() == ct) return;
    told_undecodable = false;
    if (!decoder.open(ct)) say("audio of type " + std::to_string(ct) + " cannot be decoded: dropped");
#else
    (void)ct;
#endif
}

void vistrel_audio_frame(const unsigned char *data, int length, uint64_t time_ns) {
#ifdef VISTREL_AUDIO_DECODER
    if (!data || length <= 0 || !vistrel_video_relayed()) return;
    std::vector<int16_t> pcm;
    {
        std::lock_guard<std::mutex> guard(decoder_lock);
        pcm = decoder.decode(data, length);
        if (pcm.empty() && !told_undecodable) say("an audio frame could not be decoded: dropped");
        told_undecodable = told_undecodable || pcm.empty();
    }
    if (pcm.empty()) return;
    std::vector<unsigned char> payload;
    payload.reserve(5 + pcm.size() * 2);
    const std::uint32_t rate = VistrelAudioDecoder::SAMPLE_RATE;
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<unsigned char>(rate >> (24 - 8 * i)));
    payload.push_back(static_cast<unsigned char>(VistrelAudioDecoder::CHANNELS));
    for (const int16_t sample : pcm) {
        const auto bits = static_cast<std::uint16_t>(sample);
        payload.push_back(static_cast<unsigned char>(bits & 0xFF));
        payload.push_back(static_cast<unsigned char>(bits >> 8));
    }
    std::lock_guard<std::mutex> guard(relay_lock);
    send_sound_message(FRAME_SOUND, time_ns / 1000, payload);
#else
    (void)data;
    (void)length;
    (void)time_ns;
#endif
}

void vistrel_audio_volume(float db) {
    if (!vistrel_video_relayed()) return;
    std::uint32_t bits = 0;
    static_assert(sizeof(bits) == sizeof(db));
    std::memcpy(&bits, &db, sizeof(bits));
    std::vector<unsigned char> payload;
    for (int i = 0; i < 4; ++i) payload.push_back(static_cast<unsigned char>(bits >> (24 - 8 * i)));
    std::lock_guard<std::mutex> guard(relay_lock);
    send_sound_message(FRAME_VOLUME, 0, payload);
}
