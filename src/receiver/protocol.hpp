// The cast wire protocol, version 2: every line and packet spoken between an Android sender and
// the receiver, as pure functions (building lines, judging the first line, splitting packet
// headers, reading stream info and PONG payloads) plus two small readers over any byte source.
//
// Owns no state and takes no lock; any thread may call anything here. The session server, the
// UDP discovery responder and the sender simulator build on it.
//
// Lines end in one LF; the receiver never writes CR. JSON written here is compact (no blanks),
// members in a fixed order, non-ASCII characters as themselves.
//
// Packet header (sender -> receiver), 20 bytes, integers unsigned big-endian:
//
//    0       1       2       3       4       5       6       7
//   +-------+-------+-------+-------+-------+-------+-------+-------+
//   |  magic "VRL1" 0x56524C31      |version| type  |   reserved    |
//   +-------+-------+-------+-------+-------+-------+-------+-------+
//   |  length (payload bytes)       |  pts (microseconds) ...       |
//   +-------+-------+-------+-------+-------+-------+-------+-------+
//   |  ... pts                      |  payload (length bytes) ...
//   +-------+-------+-------+-------+---------------------------------
//    8       9      10      11      12 ... 19     20
//
// The payload follows the header at once, the next header follows the payload; no checksum,
// alignment or terminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/quality_profile.hpp"

namespace vistrel::protocol {

inline constexpr int PROTOCOL_VERSION = 2;
inline constexpr unsigned short UDP_DISCOVERY_PORT = 45879;
inline constexpr unsigned short VIDEO_PORT = 45880;

inline constexpr std::string_view DISCOVERY_REQUEST = "VISTREL_DISCOVER/2";
inline constexpr std::string_view DISCOVERY_PREFIX = "VISTREL_HERE/2 ";
inline constexpr std::string_view READY_PREFIX = "VISTREL/2 READY ";
inline constexpr std::string_view CONTROL_PREFIX = "VISTREL/2 CONTROL ";
inline constexpr std::string_view UNSUPPORTED_LINE = "VISTREL/2 UNSUPPORTED\n";
inline constexpr std::string_view BUSY_LINE = "VISTREL/2 BUSY\n";
inline constexpr std::string_view DENIED_LINE = "VISTREL/2 DENIED\n";
inline constexpr std::string_view CODEC = "h264";

inline constexpr std::uint32_t MAGIC = 0x56524C31;  // "VRL1"
inline constexpr std::size_t HEADER = 20;
inline constexpr std::uint32_t MAX_PAYLOAD = 8 * 1024 * 1024;
// Largest first line on TCP, its LF included.
inline constexpr std::size_t FIRST_LINE_LIMIT = 4096;
inline constexpr int FIRST_LINE_TIMEOUT_SECONDS = 3;

inline constexpr std::uint8_t TYPE_CONFIG = 1;
inline constexpr std::uint8_t TYPE_KEY_FRAME = 2;
inline constexpr std::uint8_t TYPE_VIDEO_FRAME = 3;
inline constexpr std::uint8_t TYPE_END = 4;
inline constexpr std::uint8_t TYPE_STREAM_INFO = 5;
inline constexpr std::uint8_t TYPE_PONG = 6;

inline constexpr std::string_view DEFAULT_DEVICE_NAME = "安卓平板";
inline constexpr std::size_t DEVICE_NAME_LIMIT = 64;
inline constexpr std::int64_t MIN_SOURCE_SIZE = 2;
inline constexpr std::int64_t MAX_SOURCE_SIZE = 8192;

// The messages of the session-ending failures; the session's log line shows what() unchanged.
inline constexpr std::string_view INVALID_HEADER_MESSAGE = "视频帧头无效";
inline constexpr std::string_view PAYLOAD_TOO_LARGE_MESSAGE = "视频帧过大";
inline constexpr std::string_view PEER_CLOSED_MESSAGE = "连接已断开";

// A packet or line the receiver cannot accept; ends the session.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The peer closed its side before the bytes a read needed had arrived ("连接已断开").
class EndOfStream : public std::runtime_error {
public:
    EndOfStream() : std::runtime_error(std::string(PEER_CLOSED_MESSAGE)) {}
};

// ---- Integers in JSON ------------------------------------------------------------------------

// An integer member as the receiver reads it: a JSON number, a fraction truncated toward zero, or
// a string holding an optionally signed decimal integer with white space around it. Values beyond
// 64 bits saturate. JSON true/false, null, arrays, objects and any other text are unreadable.
std::optional<std::int64_t> read_integer(const Json& value);
// The string rule alone (also used for PONG payloads).
std::optional<std::int64_t> read_decimal_text(std::string_view text);

// ---- Discovery -------------------------------------------------------------------------------

// The answer object: id, name, port, protocol, codec, and addresses only when there is one.
Json discovery_response(std::string_view machine_id, std::string_view name,
                        const std::vector<std::string>& addresses);
// DISCOVERY_PREFIX and the compact answer object, without the line end.
std::string discovery_answer(std::string_view machine_id, std::string_view name,
                             const std::vector<std::string>& addresses);
// A UDP datagram asks when, with bytes that are not UTF-8 dropped and white space trimmed, it
// equals DISCOVERY_REQUEST.
bool is_discovery_datagram(std::span<const std::uint8_t> datagram);

// ---- First line and hello --------------------------------------------------------------------

enum class FirstLineVerdict {
    CloseWithoutReply,  // not UTF-8, not a JSON object, unreadable protocol, bad source size
    Discovery,          // answer with the discovery line, then close
    Unsupported,        // answer UNSUPPORTED_LINE, then close
    Hello,              // a version-2 H.264 hello: go on to the deciding phase
};

struct Hello {
    std::string device_name{DEFAULT_DEVICE_NAME};
    std::int64_t source_width = 0;
    std::int64_t source_height = 0;
};

struct FirstLineOutcome {
    FirstLineVerdict verdict = FirstLineVerdict::CloseWithoutReply;
    Hello hello;  // meaningful for FirstLineVerdict::Hello only
};

// Judges the bytes of the first line (its LF, if read, included or not) by the handshake steps
// in order: UTF-8 and trim, discovery question, JSON object, type, protocol, codec, source size.
FirstLineOutcome judge_first_line(std::string_view line);

// "deviceName" as kept by the receiver: the first 64 code points; absent, null or empty gives
// DEFAULT_DEVICE_NAME; a value that is not a string gives its compact JSON text.
std::string device_name_from(const Json& hello);

// ---- Reply and CONTROL lines -----------------------------------------------------------------

// READY_PREFIX, the profile's protocol form, LF.
std::string ready_line(const QualityProfile& profile);
// CONTROL_PREFIX, {"bitrate":..,"requestKeyFrame":..[,"ping":..]}, LF. The ping is written from
// the 64-bit integer, digit for digit.
std::string control_line(std::int64_t bitrate, bool request_key_frame,
                         std::optional<std::uint64_t> ping = std::nullopt);

// ---- Packets ---------------------------------------------------------------------------------

struct PacketHeader {
    std::uint32_t magic = MAGIC;
    std::uint8_t version = PROTOCOL_VERSION;
    std::uint8_t type = 0;
    std::uint16_t reserved = 0;
    std::uint32_t length = 0;
    std::uint64_t pts = 0;

    bool operator==(const PacketHeader&) const = default;
};

using HeaderBytes = std::array<std::uint8_t, HEADER>;

HeaderBytes encode_header(const PacketHeader& header);
// Splits the fields without judging them.
PacketHeader decode_header(std::span<const std::uint8_t, HEADER> bytes);

enum class HeaderCheck { Valid, Invalid, TooLarge };
// Invalid: magic other than MAGIC or version other than 2. TooLarge: length above MAX_PAYLOAD.
HeaderCheck check_header(const PacketHeader& header);
// decode_header and check_header; throws ProtocolError with INVALID_HEADER_MESSAGE or
// PAYLOAD_TOO_LARGE_MESSAGE.
PacketHeader parse_header(std::span<const std::uint8_t, HEADER> bytes);

// Header and payload as one buffer (senders and tests).
std::vector<std::uint8_t> encode_packet(std::uint8_t type, std::uint64_t pts,
                                        std::span<const std::uint8_t> payload);

// Highest bitrate target a sender can set (bits per second); higher values are cut to it, so the
// controller's arithmetic never leaves its range.
inline constexpr std::int64_t MAX_BITRATE = 1'000'000'000;

struct StreamInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
    std::int64_t bitrate = 0;  // 0: no target (the sender reported none above 0)
    std::optional<std::string> quality;  // only logged
};

// The stream-info payload: a UTF-8 JSON object with required "width" and "height"; "fps" and
// "bitrate" default to those of the profile the session began with; a bitrate of 0 or less means
// no target (0), one above MAX_BITRATE is cut to it. Throws ProtocolError.
StreamInfo parse_stream_info(std::span<const std::uint8_t> payload,
                             const QualityProfile& session_profile);

// A PONG payload: ASCII holding a decimal integer (the string rule of read_integer); else empty.
std::optional<std::int64_t> read_pong(std::span<const std::uint8_t> payload);
// Round trip in milliseconds from the ping echoed back: max(0, (now - ping) / 1e6).
double pong_latency_ms(std::int64_t now_ns, std::int64_t ping);

// ---- Readers over a byte source --------------------------------------------------------------

// Reads some bytes into the buffer and returns how many; 0 means the peer closed its side.
// Errors (time-outs, resets) are thrown by the source and pass through unchanged.
using ReadSome = std::function<std::size_t(std::span<std::uint8_t>)>;

struct FirstLine {
    enum class Status { Line, Closed, TooLong } status = Status::Closed;
    std::string bytes;  // the line as read, its LF included when one came
};

// Reads up to and including the first LF, at most FIRST_LINE_LIMIT + 1 bytes, one byte per read
// so that nothing beyond the LF is consumed. Closed: the stream ended before any byte. A stream
// that ends after some bytes gives those bytes as the line.
FirstLine read_first_line(const ReadSome& read_some);

// Reads exactly `size` bytes; throws EndOfStream when the peer closes first.
std::vector<std::uint8_t> read_exact(const ReadSome& read_some, std::size_t size);

}  // namespace vistrel::protocol
