// The session server's first-line phase: read_first_line over a byte source that serves the input
// and then reports the peer closed, then judge_first_line on the line it read. The same bytes
// also go to the UDP responder's test for a discovery question.
// Properties: the reader consumes exactly the line it returns and nothing after the first LF,
// never more than FIRST_LINE_LIMIT + 1 bytes; a Hello carries a usable device name and a source
// size within the accepted range.
#include <algorithm>

#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "receiver/protocol.hpp"

using namespace vistrel;
using namespace vistrel::protocol;

namespace {

void check_line(const FirstLine& line, std::string_view input, std::size_t consumed) {
    fuzz::require(line.bytes.size() == consumed, "the line is exactly what was consumed");
    fuzz::require(input.substr(0, consumed) == line.bytes, "the line is a prefix of the stream");
    fuzz::require(consumed <= FIRST_LINE_LIMIT + 1, "at most FIRST_LINE_LIMIT + 1 bytes are read");
    const std::size_t first_lf = line.bytes.find('\n');
    fuzz::require(first_lf == std::string::npos || first_lf + 1 == line.bytes.size(),
                  "nothing beyond the first LF is consumed");
    switch (line.status) {
        case FirstLine::Status::Closed:
            fuzz::require(input.empty(), "Closed only for a stream without bytes");
            break;
        case FirstLine::Status::TooLong:
            fuzz::require(consumed == FIRST_LINE_LIMIT + 1, "TooLong after FIRST_LINE_LIMIT + 1 bytes");
            fuzz::require(line.bytes.find('\n') == std::string::npos || line.bytes.back() == '\n',
                          "TooLong holds no earlier LF");
            break;
        case FirstLine::Status::Line:
            fuzz::require(!line.bytes.empty(), "a Line has bytes");
            fuzz::require(line.bytes.back() == '\n' || consumed == input.size(),
                          "a Line ends in LF or at the end of the stream");
            break;
    }
}

void check_hello(const Hello& hello) {
    fuzz::require(hello.source_width >= MIN_SOURCE_SIZE && hello.source_width <= MAX_SOURCE_SIZE,
                  "source width within range");
    fuzz::require(hello.source_height >= MIN_SOURCE_SIZE && hello.source_height <= MAX_SOURCE_SIZE,
                  "source height within range");
    fuzz::require(!hello.device_name.empty(), "device name never empty");
    fuzz::require(text::is_valid_utf8(hello.device_name), "device name is UTF-8");
    fuzz::require(text::length(hello.device_name) <= DEVICE_NAME_LIMIT, "device name within its limit");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    is_discovery_datagram(fuzz::as_bytes(data, size));
    std::size_t consumed = 0;
    const ReadSome source = [&](std::span<std::uint8_t> buffer) {
        const std::size_t count = std::min(buffer.size(), input.size() - consumed);
        std::copy_n(data + consumed, count, buffer.begin());
        consumed += count;
        return count;
    };
    const FirstLine line = read_first_line(source);
    check_line(line, input, consumed);
    if (line.status != FirstLine::Status::Line) return 0;

    const FirstLineOutcome outcome = judge_first_line(line.bytes);
    if (outcome.verdict == FirstLineVerdict::Hello) check_hello(outcome.hello);
    return 0;
}
