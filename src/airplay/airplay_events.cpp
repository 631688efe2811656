#include "airplay/airplay_events.hpp"

#include <charconv>
#include <cmath>
#include <regex>
#include <vector>

#include "core/text.hpp"

namespace vistrel {
namespace {

std::vector<std::string> split_items(std::string_view line) {
    const std::u32string code_points = text::to_code_points(line);
    const std::u32string_view all(code_points);
    std::vector<std::string> items;
    std::size_t begin = 0;
    while (begin < all.size()) {
        while (begin < all.size() && text::is_white_space(all[begin])) ++begin;
        std::size_t end = begin;
        while (end < all.size() && !text::is_white_space(all[end])) ++end;
        if (end > begin) items.push_back(text::from_code_points(all.substr(begin, end - begin)));
        begin = end;
    }
    return items;
}

// An optional sign, digits with an optional fraction, an optional exponent.
bool is_decimal_number(const std::string& value) {
    static const std::regex pattern(R"([+-]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][+-]?[0-9]+)?)");
    return std::regex_match(value, pattern);
}

std::string item_value(const std::vector<std::string>& items, std::string_view key) {
    const std::string prefix = std::string(key) + "=";
    for (const std::string& item : items) {
        if (item.compare(0, prefix.size(), prefix) != 0) continue;
        std::string value = item.substr(prefix.size());
        for (char& c : value)
            if (c == '_') c = ' ';
        return text::take(value, AIRPLAY_EVENT_VALUE_LIMIT);
    }
    return {};
}

// Empty optional: the value is absent (missing or empty). Throws nothing; `valid` turns false
// when a present value is not a finite number.
std::optional<double> number_item(const std::vector<std::string>& items, std::string_view key, bool& valid) {
    const std::string value = item_value(items, key);
    if (value.empty()) return std::nullopt;
    if (!is_decimal_number(value)) {
        valid = false;
        return std::nullopt;
    }
    // from_chars does not depend on the C locale (GTK sets it from the user's) and takes no "+".
    const std::string_view digits = value.front() == '+' ? std::string_view(value).substr(1) : std::string_view(value);
    double number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(number)) {
        valid = false;
        return std::nullopt;
    }
    return number;
}

// Truncated toward zero; false when the whole part does not fit.
bool to_whole(std::optional<double> value, long long& out) {
    if (!value) {
        out = 0;
        return true;
    }
    const double whole = std::trunc(*value);
    if (whole < -9.2e18 || whole > 9.2e18) return false;
    out = static_cast<long long>(whole);
    return true;
}

}  // namespace

std::string airplay_event_value(std::string_view line, std::string_view key) {
    return item_value(split_items(line), key);
}

std::optional<Json> airplay_stream_stats(std::string_view line) {
    const std::vector<std::string> items = split_items(line);
    bool valid = true;
    const auto width = number_item(items, "width", valid);
    const auto height = number_item(items, "height", valid);
    const auto fps = number_item(items, "fps", valid);
    const auto bitrate = number_item(items, "bitrate", valid);
    const auto latency = number_item(items, "latency", valid);
    long long whole_width = 0;
    long long whole_height = 0;
    long long whole_bitrate = 0;
    if (!valid || !to_whole(width, whole_width) || !to_whole(height, whole_height) || !to_whole(bitrate, whole_bitrate))
        return std::nullopt;
    return Json{
        {"kind", "stream-stats"},
        {"protocol", "AirPlay"},
        {"width", whole_width},
        {"height", whole_height},
        {"fps", fps.value_or(0.0)},
        {"bitrate", whole_bitrate},
        {"latencyMs", latency.value_or(-1.0)},
        {"decoder", AIRPLAY_DECODER_LABEL},
    };
}

}  // namespace vistrel
