// The AirPlay server's output, split into lines and read the way the supervisor reads them: each
// line with invalid UTF-8 replaced and white space trimmed, then its event values and, for a
// STATS line, the statistics message sent to the page.
// Properties: a value is UTF-8, at most 64 characters and free of "_"; a statistics message has
// whole-number sizes and bitrate, finite fps and latency, and renders as page JSON.
#include <cmath>

#include "airplay/airplay_events.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace vistrel;

namespace {

void check_value(std::string_view line, const char* key) {
    const std::string value = airplay_event_value(line, key);
    fuzz::require(text::is_valid_utf8(value), "event value is UTF-8");
    fuzz::require(text::length(value) <= AIRPLAY_EVENT_VALUE_LIMIT, "event value within its limit");
    fuzz::require(value.find('_') == std::string::npos, "\"_\" reads as a space");
}

void check_stats(std::string_view line) {
    const std::optional<Json> stats = airplay_stream_stats(line);
    if (!stats) return;
    for (const char* whole : {"width", "height", "bitrate"})
        fuzz::require((*stats)[whole].is_number_integer(), "sizes and bitrate are whole numbers");
    for (const char* real : {"fps", "latencyMs"})
        fuzz::require(std::isfinite((*stats)[real].get<double>()), "fps and latency are finite");
    page_json(*stats);
}

void read_line(std::string_view raw) {
    const std::string line = text::trim(text::replace_invalid_utf8(raw));
    if (line.empty()) return;
    for (const char* key : {"device", "token", "model"}) check_value(line, key);
    if (line.find("VISTREL_EVENT STATS") != std::string::npos) check_stats(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view output = fuzz::as_text(data, size);
    for (;;) {
        const std::size_t end = output.find_first_of("\r\n");
        read_line(output.substr(0, end));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return 0;
}
