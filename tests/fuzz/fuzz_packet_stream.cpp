// The streaming phase's framing: the input is read as the packet stream after READY, header by
// header, as the session server reads it; stream-info and PONG payloads go to their readers.
// Properties: parse_header agrees with check_header, the header bytes survive a decode/encode
// round trip, and only ProtocolError/EndOfStream end a session.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "receiver/protocol.hpp"

using namespace vistrel;
using namespace vistrel::protocol;

namespace {

PacketHeader checked_header(std::span<const std::uint8_t, HEADER> bytes) {
    const PacketHeader decoded = decode_header(bytes);
    const HeaderBytes again = encode_header(decoded);
    fuzz::require(std::equal(again.begin(), again.end(), bytes.begin()), "header bytes round-trip");
    const HeaderCheck check = check_header(decoded);
    try {
        const PacketHeader parsed = parse_header(bytes);
        fuzz::require(check == HeaderCheck::Valid, "parse_header accepts only a valid header");
        fuzz::require(parsed == decoded, "parse_header gives the decoded fields");
        fuzz::require(parsed.length <= MAX_PAYLOAD, "accepted length within MAX_PAYLOAD");
        return parsed;
    } catch (const ProtocolError&) {
        fuzz::require(check != HeaderCheck::Valid, "parse_header refuses only an invalid header");
        throw;
    }
}

void handle_payload(const PacketHeader& header, std::span<const std::uint8_t> payload) {
    if (header.type == TYPE_STREAM_INFO) {
        parse_stream_info(payload, QUALITY_PROFILES.front());
    } else if (header.type == TYPE_PONG) {
        if (const auto ping = read_pong(payload)) pong_latency_ms(1'000'000'000, *ping);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::size_t offset = 0;
    const ReadSome source = [&](std::span<std::uint8_t> buffer) {
        const std::size_t count = std::min(buffer.size(), size - offset);
        std::copy_n(data + offset, count, buffer.begin());
        offset += count;
        return count;
    };
    try {
        for (;;) {
            const std::vector<std::uint8_t> head = read_exact(source, HEADER);
            const PacketHeader header = checked_header(std::span<const std::uint8_t, HEADER>(head.data(), HEADER));
            // A payload longer than what is left ends in EndOfStream; skip allocating it.
            if (header.length > size - offset) throw EndOfStream();
            const std::vector<std::uint8_t> payload = read_exact(source, header.length);
            if (header.type == TYPE_END) break;
            handle_payload(header, payload);
        }
    } catch (const ProtocolError&) {
    } catch (const EndOfStream&) {
    }
    return 0;
}
