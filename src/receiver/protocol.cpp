/*
 * Sender bytes become checked values here, and the receiver's answers become text lines. A caller
 * can chain read_first_line into judge_first_line, then for each packet read HEADER bytes with
 * read_exact, pass them to parse_header, and read the announced length before handing the payload
 * to parse_stream_info or read_pong. JSON numbers go through read_integer, which saturates instead
 * of wrapping, so later range checks still see a huge number as huge. A bad first line gives a
 * verdict, a bad header or stream info throws ProtocolError, and an unreadable PONG gives an empty
 * result.
 */
#include "receiver/protocol.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.hpp"

namespace vistrel::protocol {
namespace {

constexpr std::int64_t INT64_MAX_VALUE = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_MIN_VALUE = std::numeric_limits<std::int64_t>::min();

std::optional<std::int64_t> truncate_double(double value) {
    // NaN and infinity have no integer value, and casting them, or a double outside the 64-bit
    // range, is undefined behaviour. The tests up to the cast must therefore stay ahead of it.
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::trunc(value);
    // 2^63 is exact as a double; anything at or beyond it saturates.
    if (whole >= 9223372036854775808.0) return INT64_MAX_VALUE;
    // -2^63 is itself a valid int64, so this branch is exact for that value and saturates below
    // it.
    if (whole <= -9223372036854775808.0) return INT64_MIN_VALUE;
    return static_cast<std::int64_t>(whole);
}

std::optional<Json> parse_json(std::string_view text) {
    // With exceptions off, a syntax error comes back as a discarded value, which has to be tested
    // before use.
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// A member read as an integer, with the value an absent member counts as.
std::optional<std::int64_t> integer_member(const Json& object, const char* name,
                                           std::int64_t when_absent) {
    // Absent and unreadable are different results: a missing member gives when_absent, while one
    // that is present but null or true gives an empty optional.
    const auto found = object.find(name);
    if (found == object.end()) return when_absent;
    return read_integer(*found);
}

bool is_source_size(std::optional<std::int64_t> size) {
    // The emptiness test comes first because dereferencing an empty optional is undefined. Both
    // bounds are inclusive, so 2 and 8192 pass.
    return size && *size >= MIN_SOURCE_SIZE && *size <= MAX_SOURCE_SIZE;
}

// The view borrows the bytes, so they must outlive it.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Fills from the last byte backward, taking the low byte each time: 0x0102 with size 2 becomes 01
// 02. Bits that do not fit in size bytes are dropped.
void put_be(std::uint8_t* out, std::uint64_t value, int size) {
    for (int i = size - 1; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
}

// The inverse of put_be. A size above 8 would shift the leading bytes out of the result.
std::uint64_t get_be(const std::uint8_t* in, int size) {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) value = (value << 8) | in[i];
    return value;
}

std::int64_t required_stream_member(const Json& info, const char* name) {
    const auto found = info.find(name);
    if (found == info.end()) throw ProtocolError(std::string("Stream info lacks ") + name);
    const auto value = read_integer(*found);
    if (!value) throw ProtocolError(std::string("Stream info ") + name + " is not an integer");
    return *value;
}

std::int64_t optional_stream_member(const Json& info, const char* name, std::int64_t fallback) {
    // The fallback covers an absent member; a null "fps" is present but unreadable, so it throws.
    const auto value = integer_member(info, name, fallback);
    if (!value) throw ProtocolError(std::string("Stream info ") + name + " is not an integer");
    return *value;
}

}  // namespace

std::optional<std::int64_t> read_decimal_text(std::string_view raw) {
    const std::string text = text::trim(raw);
    std::size_t pos = 0;
    bool negative = false;
    // The increment consumes the sign while its character is compared. A lone sign or blank text
    // then ends at the next test.
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) negative = text[pos++] == '-';
    if (pos == text.size()) return std::nullopt;
    // Accumulate toward the sign so that the most negative value fits too.
    std::int64_t value = 0;
    bool saturated = false;
    for (; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Digits after saturation are still checked but not added, so a too-long number with a
        // trailing letter is refused rather than read as the limit.
        if (saturated) continue;
        // Tested before multiplying, since signed overflow is undefined. With value
        // 922337203685477580, digit 7 gives a bound of 922337203685477580 and fits exactly; digit
        // 8 lowers the bound to ...579, so the value saturates.
        saturated = negative ? value < (INT64_MIN_VALUE + digit) / 10
                             : value > (INT64_MAX_VALUE - digit) / 10;
        if (saturated) value = negative ? INT64_MIN_VALUE : INT64_MAX_VALUE;
        else value = negative ? value * 10 - digit : value * 10 + digit;
    }
    return value;
}

std::optional<std::int64_t> read_integer(const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        // The JSON library stores parsed non-negative integers as unsigned, so ordinary sizes and
        // rates arrive through this case, and 9223372036854775808 is cut to the int64 maximum.
        case Json::value_t::number_unsigned: {
            const auto unsigned_value = value.get<std::uint64_t>();
            if (unsigned_value > static_cast<std::uint64_t>(INT64_MAX_VALUE)) return INT64_MAX_VALUE;
            return static_cast<std::int64_t>(unsigned_value);
        }
        case Json::value_t::number_float:
            return truncate_double(value.get<double>());
        case Json::value_t::string:
            return read_decimal_text(value.get_ref<const std::string&>());
        default:
            return std::nullopt;
    }
}

Json discovery_response(std::string_view machine_id, std::string_view name,
                        const std::vector<std::string>& addresses) {
    Json answer = Json::object();
    answer["id"] = std::string(machine_id);
    answer["name"] = std::string(name);
    answer["port"] = VIDEO_PORT;
    answer["protocol"] = PROTOCOL_VERSION;
    answer["codec"] = std::string(CODEC);
    // An empty list leaves the member out instead of writing [].
    if (!addresses.empty()) answer["addresses"] = addresses;
    return answer;
}

std::string discovery_answer(std::string_view machine_id, std::string_view name,
                             const std::vector<std::string>& addresses) {
    return std::string(DISCOVERY_PREFIX) +
           compact_json(discovery_response(machine_id, name, addresses));
}

bool is_discovery_datagram(std::span<const std::uint8_t> datagram) {
    // Invalid bytes go first, so that one at either end cannot shield white space from the trim.
    // judge_first_line is stricter and rejects such input.
    return text::trim(text::drop_invalid_utf8(as_text(datagram))) == DISCOVERY_REQUEST;
}

std::string device_name_from(const Json& hello) {
    const auto found = hello.find("deviceName");
    if (found == hello.end() || found->is_null()) return std::string(DEFAULT_DEVICE_NAME);
    const std::string name =
        found->is_string() ? found->get<std::string>() : compact_json(*found);
    // Tested after conversion, so an explicit "" falls back to the default as well. The number 7
    // is kept as the text 7.
    if (name.empty()) return std::string(DEFAULT_DEVICE_NAME);
    return text::take(name, DEVICE_NAME_LIMIT);
}

FirstLineOutcome judge_first_line(std::string_view line) {
    using enum FirstLineVerdict;
    if (!text::is_valid_utf8(line)) return {CloseWithoutReply, {}};
    const std::string trimmed = text::trim(line);
    // The question is not JSON, so it must be recognised before the parse, which would end in
    // CloseWithoutReply.
    if (trimmed == DISCOVERY_REQUEST) return {Discovery, {}};

    const auto parsed = parse_json(trimmed);
    if (!parsed || !parsed->is_object()) return {CloseWithoutReply, {}};
    const Json& hello = *parsed;

    const auto type = hello.find("type");
    // Comparing a JSON value of another type with a string yields false, so a numeric type is
    // simply Unsupported.
    if (type == hello.end() || *type != "hello") return {Unsupported, {}};
    // A missing protocol counts as 0 and is answered as Unsupported, while a null one closes
    // without reply. Both "2" and 2.7 read as 2 and pass.
    const auto protocol = integer_member(hello, "protocol", 0);
    if (!protocol) return {CloseWithoutReply, {}};
    if (*protocol != PROTOCOL_VERSION) return {Unsupported, {}};
    const auto codec = hello.find("codec");
    if (codec == hello.end() || *codec != CODEC) return {Unsupported, {}};

    // An absent size counts as 0, which lies below MIN_SOURCE_SIZE and closes the connection.
    const auto width = integer_member(hello, "sourceWidth", 0);
    const auto height = integer_member(hello, "sourceHeight", 0);
    if (!is_source_size(width) || !is_source_size(height)) return {CloseWithoutReply, {}};
    return {Hello, {device_name_from(hello), *width, *height}};
}

std::string ready_line(const QualityProfile& profile) {
    return std::string(READY_PREFIX) + compact_json(profile.protocol_dict()) + "\n";
}

std::string control_line(std::int64_t bitrate, bool request_key_frame,
                         std::optional<std::uint64_t> ping) {
    Json control = Json::object();
    control["bitrate"] = bitrate;
    control["requestKeyFrame"] = request_key_frame;
    if (ping) control["ping"] = *ping;
    return std::string(CONTROL_PREFIX) + compact_json(control) + "\n";
}

HeaderBytes encode_header(const PacketHeader& header) {
    // Fields are placed at fixed offsets, so neither struct padding nor the machine's byte order
    // reaches the wire.
    HeaderBytes bytes{};
    put_be(&bytes[0], header.magic, 4);
    bytes[4] = header.version;
    bytes[5] = header.type;
    put_be(&bytes[6], header.reserved, 2);
    put_be(&bytes[8], header.length, 4);
    put_be(&bytes[12], header.pts, 8);
    return bytes;
}

// The span's fixed extent guarantees 20 bytes, so no index needs a bounds check. The narrowing
// casts lose nothing because get_be reads exactly the field's width.
PacketHeader decode_header(std::span<const std::uint8_t, HEADER> bytes) {
    PacketHeader header;
    header.magic = static_cast<std::uint32_t>(get_be(&bytes[0], 4));
    header.version = bytes[4];
    header.type = bytes[5];
    header.reserved = static_cast<std::uint16_t>(get_be(&bytes[6], 2));
    header.length = static_cast<std::uint32_t>(get_be(&bytes[8], 4));
    header.pts = get_be(&bytes[12], 8);
    return header;
}

HeaderCheck check_header(const PacketHeader& header) {
    // Judged before the length, which means nothing in a foreign header. The type and reserved
    // fields are not examined.
    if (header.magic != MAGIC || header.version != PROTOCOL_VERSION) return HeaderCheck::Invalid;
    // Exactly 8388608 bytes still passes.
    if (header.length > MAX_PAYLOAD) return HeaderCheck::TooLarge;
    return HeaderCheck::Valid;
}

PacketHeader parse_header(std::span<const std::uint8_t, HEADER> bytes) {
    // The length is bounded here, before a caller uses it to size a read_exact buffer.
    const PacketHeader header = decode_header(bytes);
    switch (check_header(header)) {
        case HeaderCheck::Invalid:
            throw ProtocolError(std::string(INVALID_HEADER_MESSAGE));
        case HeaderCheck::TooLarge:
            throw ProtocolError(std::string(PAYLOAD_TOO_LARGE_MESSAGE));
        case HeaderCheck::Valid:
            break;
    }
    return header;
}

std::vector<std::uint8_t> encode_packet(std::uint8_t type, std::uint64_t pts,
                                        std::span<const std::uint8_t> payload) {
    PacketHeader header;
    header.type = type;
    // MAX_PAYLOAD is not applied on this side; parse_header refuses the larger packet on arrival.
    // A 5-byte payload gives length 5 and a 25-byte packet.
    header.length = static_cast<std::uint32_t>(payload.size());
    header.pts = pts;
    std::vector<std::uint8_t> packet(HEADER + payload.size());
    const HeaderBytes head = encode_header(header);
    std::copy(head.begin(), head.end(), packet.begin());
    std::copy(payload.begin(), payload.end(), packet.begin() + HEADER);
    return packet;
}

StreamInfo parse_stream_info(std::span<const std::uint8_t> payload,
                             const QualityProfile& session_profile) {
    // This local does not hide the text namespace below, because name lookup before :: ignores
    // variables.
    const std::string_view text = as_text(payload);
    if (!text::is_valid_utf8(text)) throw ProtocolError("Stream info is not UTF-8");
    const auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) throw ProtocolError("Stream info is not a JSON object");
    const Json& info = *parsed;

    StreamInfo out;
    out.width = required_stream_member(info, "width");
    out.height = required_stream_member(info, "height");
    out.fps = optional_stream_member(info, "fps", session_profile.fps);
    // The profile's fallback passes through the same clamp. A sender's -5 becomes 0, and
    // 2000000000 becomes 1000000000.
    out.bitrate = std::clamp<std::int64_t>(optional_stream_member(info, "bitrate", session_profile.bitrate), 0, MAX_BITRATE);
    const auto quality = info.find("quality");
    // A null quality counts as absent, unlike a null "fps" or "bitrate", which throws.
    if (quality != info.end() && !quality->is_null())
        out.quality = quality->is_string() ? quality->get<std::string>() : compact_json(*quality);
    return out;
}

std::optional<std::int64_t> read_pong(std::span<const std::uint8_t> payload) {
    const std::string_view text = as_text(payload);
    if (!text::is_ascii(text)) return std::nullopt;
    return read_decimal_text(text);
}

double pong_latency_ms(std::int64_t now_ns, std::int64_t ping) {
    // Subtracting in floating point avoids int64 overflow when the echoed number is extreme. A now
    // of 5000000 and a ping of 2000000 give 3 ms; a ping later than now gives 0.
    const long double elapsed_ns =
        static_cast<long double>(now_ns) - static_cast<long double>(ping);
    return std::max(0.0, static_cast<double>(elapsed_ns / 1'000'000.0L));
}

FirstLine read_first_line(const ReadSome& read_some) {
    FirstLine line;
    std::uint8_t byte = 0;
    // The loop may store one byte beyond the limit, which is how an overlong line is told from one
    // of exactly 4096 bytes.
    while (line.bytes.size() <= FIRST_LINE_LIMIT) {
        if (read_some(std::span<std::uint8_t>(&byte, 1)) == 0) {
            line.status = line.bytes.empty() ? FirstLine::Status::Closed : FirstLine::Status::Line;
            return line;
        }
        line.bytes += static_cast<char>(byte);
        if (byte == '\n') break;
    }
    // The size decides, not how the loop ended: an LF arriving as byte 4097 is still TooLong.
    line.status = line.bytes.size() > FIRST_LINE_LIMIT ? FirstLine::Status::TooLong
                                                       : FirstLine::Status::Line;
    return line;
}

std::vector<std::uint8_t> read_exact(const ReadSome& read_some, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    std::size_t filled = 0;
    while (filled < size) {
        // A source may deliver less than asked, such as 12 of 20 bytes, so the next read targets
        // the unfilled rest. A size of 0 returns an empty vector without reading.
        const std::size_t got = read_some(std::span<std::uint8_t>(out).subspan(filled));
        if (got == 0) throw EndOfStream();
        filled += got;
    }
    return out;
}

}  // namespace vistrel::protocol
