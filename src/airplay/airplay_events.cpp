#include "airplay/airplay_events.hpp"

#include <algorithm>
#include <cctype>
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

// The whole value of the first item "<key>=...", uncut and as written.
std::optional<std::string> raw_item(const std::vector<std::string>& items, std::string_view key) {
    const std::string prefix = std::string(key) + "=";
    for (const std::string& item : items)
        if (item.compare(0, prefix.size(), prefix) == 0) return item.substr(prefix.size());
    return std::nullopt;
}

std::optional<std::string> from_hex(std::string_view hex) {
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = digit(hex[i]);
        const int low = digit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// A TXT record's strings (each a length byte and that many bytes) as key/value pairs.
std::optional<std::vector<std::pair<std::string, std::string>>> txt_properties(std::string_view bytes) {
    std::vector<std::pair<std::string, std::string>> properties;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t length = static_cast<unsigned char>(bytes[at++]);
        if (length > bytes.size() - at) return std::nullopt;
        const std::string_view entry = bytes.substr(at, length);
        at += length;
        const std::size_t equals = entry.find('=');
        if (equals == std::string_view::npos || equals == 0) return std::nullopt;
        properties.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return properties;
}

bool is_label_prefix(std::string_view prefix) {
    if (prefix.empty()) return true;
    if (prefix.size() > 17 || prefix.back() != '@') return false;  // at most 8 address bytes
    return std::all_of(prefix.begin(), prefix.end() - 1, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string airplay_event_value(std::string_view line, std::string_view key) {
    return item_value(split_items(line), key);
}

std::optional<Json> airplay_stream_stats(std::string_view line, const char* decoder) {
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
        {"decoder", decoder},
    };
}

std::optional<AirPlayService> airplay_service(std::string_view line) {
    constexpr std::size_t TXT_HEX_LIMIT = 2 * 1300;  // far above the server's records
    const std::vector<std::string> items = split_items(line);
    const std::optional<std::string> type = raw_item(items, "type");
    const std::optional<std::string> port = raw_item(items, "port");
    const std::optional<std::string> prefix = raw_item(items, "prefix");
    const std::optional<std::string> txt = raw_item(items, "txt");
    if (!type || (*type != "_airplay._tcp" && *type != "_raop._tcp")) return std::nullopt;
    if (!port || !prefix || !txt || txt->size() > TXT_HEX_LIMIT || !is_label_prefix(*prefix)) return std::nullopt;
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (error != std::errc() || end != port->data() + port->size() || number == 0 || number > 65535) return std::nullopt;
    const std::optional<std::string> bytes = from_hex(*txt);
    if (!bytes) return std::nullopt;
    auto properties = txt_properties(*bytes);
    if (!properties) return std::nullopt;

    AirPlayService service;
    service.service_type = *type + ".local.";
    service.port = static_cast<unsigned short>(number);
    service.label_prefix = *prefix;
    service.properties = std::move(*properties);
    return service;
}

}  // namespace vistrel
