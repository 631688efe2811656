// Integer members as the receiver reads them (hello sizes and protocol, stream info, page
// reports): the input is JSON text, every value in it goes through read_integer.
// Properties: integers within 64 bits read as themselves, larger ones saturate, fractions
// truncate toward zero, strings agree with an independent from_chars reading, and booleans,
// null, arrays and objects are unreadable.
#include <cmath>
#include <limits>

#include "fuzz/fuzz_support.hpp"
#include "fuzz/integer_reference.hpp"
#include "receiver/protocol.hpp"

using namespace vistrel;
using namespace vistrel::protocol;

namespace {

constexpr std::int64_t INT64_TOP = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT64_BOTTOM = std::numeric_limits<std::int64_t>::min();

void check_value(const Json& value) {
    const std::optional<std::int64_t> read = read_integer(value);
    switch (value.type()) {
        case Json::value_t::number_integer:
            fuzz::require(read == value.get<std::int64_t>(), "a 64-bit integer reads as itself");
            break;
        case Json::value_t::number_unsigned: {
            const auto unsigned_value = value.get<std::uint64_t>();
            const std::int64_t expected = unsigned_value > static_cast<std::uint64_t>(INT64_TOP)
                                              ? INT64_TOP
                                              : static_cast<std::int64_t>(unsigned_value);
            fuzz::require(read == expected, "an unsigned integer reads as itself or saturates");
            break;
        }
        case Json::value_t::number_float: {
            const double whole = std::trunc(value.get<double>());
            fuzz::require(read.has_value(), "a finite number is readable");
            if (whole >= 0x1p63) fuzz::require(*read == INT64_TOP, "a large fraction saturates");
            else if (whole < -0x1p63) fuzz::require(*read == INT64_BOTTOM, "a small fraction saturates");
            else fuzz::require(static_cast<double>(*read) == whole, "a fraction truncates toward zero");
            break;
        }
        case Json::value_t::string:
            fuzz::require(read == fuzz::reference_decimal(value.get_ref<const std::string&>()),
                          "a string reads as from_chars reads it");
            break;
        default:
            fuzz::require(!read, "other JSON values are unreadable");
            break;
    }
}

void check_all(const Json& value, int depth) {
    check_value(value);
    if (depth == 0 || !value.is_structured()) return;
    for (const Json& member : value) check_all(member, depth - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Json parsed = Json::parse(fuzz::as_text(data, size), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return 0;
    check_all(parsed, 64);
    return 0;
}
