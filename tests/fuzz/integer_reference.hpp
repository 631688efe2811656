// A second, independent reading of the decimal-integer rule (optional sign, digits, white space
// around, saturating at 64 bits) built on std::from_chars, to compare the receiver's reader with.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "core/text.hpp"

namespace vistrel::fuzz {

inline std::optional<std::int64_t> reference_decimal(std::string_view raw) {
    const std::string trimmed = text::trim(raw);
    std::string_view body = trimmed;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    if (body.empty() || !std::all_of(body.begin(), body.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::string digits = (negative ? "-" : "") + std::string(body);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc::result_out_of_range)
        return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

}  // namespace vistrel::fuzz
