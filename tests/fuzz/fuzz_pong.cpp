// The PONG payload: ASCII decimal digits echoing a ping, read into a latency.
// Properties: the reading agrees with an independent from_chars reading of the same rule (for
// ASCII payloads), and the latency is a finite, non-negative number for any clock reading.
#include <cmath>
#include <limits>

#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "fuzz/integer_reference.hpp"
#include "receiver/protocol.hpp"

using namespace vistrel;
using namespace vistrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    const std::optional<std::int64_t> ping = read_pong(fuzz::as_bytes(data, size));
    if (!text::is_ascii(text)) {
        fuzz::require(!ping, "a payload that is not ASCII reads as nothing");
        return 0;
    }
    fuzz::require(ping == fuzz::reference_decimal(text), "PONG reading agrees with from_chars");
    if (!ping) return 0;
    for (const std::int64_t now : {std::int64_t{0}, std::int64_t{1'000'000'000},
                                   std::numeric_limits<std::int64_t>::max()}) {
        const double latency = pong_latency_ms(now, *ping);
        fuzz::require(std::isfinite(latency) && latency >= 0.0, "latency finite and non-negative");
    }
    return 0;
}
