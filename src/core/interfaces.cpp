#include "core/interfaces.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
#include <optional>
#include <tuple>

#include "core/text.hpp"

namespace vistrel {
namespace {

bool is_virtual(std::string_view name) {
    const std::string lower = text::to_lower_ascii(name);
    return std::any_of(_VIRTUAL_HINTS.begin(), _VIRTUAL_HINTS.end(), [&](std::string_view hint) {
        return lower.find(hint) != std::string::npos;
    });
}

bool is_ordinary_address(std::string_view text) {
    const std::optional<std::array<unsigned char, 4>> parsed = parse_ipv4(text);
    if (!parsed) return false;
    const boost::asio::ip::address_v4 address(*parsed);
    const auto value = address.to_uint();
    const bool link_local = (value & 0xFFFF0000u) == 0xA9FE0000u;  // 169.254.0.0/16
    return !address.is_loopback() && !address.is_unspecified() && !link_local;
}

bool is_usable(const RawInterfaceAddress& entry) {
    if (entry.is_up == false) return false;
    if (is_virtual(entry.name)) return false;
    return entry.family == RawInterfaceAddress::Family::Ipv4 && is_ordinary_address(entry.address);
}

}  // namespace

std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text) {
    std::array<unsigned char, 4> bytes{};
    std::size_t part = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = std::min(text.find('.', start), text.size());
        const std::string_view digits = text.substr(start, end - start);
        if (part == bytes.size() || digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
            return std::nullopt;
        unsigned value = 0;
        for (const char digit : digits) {
            if (digit < '0' || digit > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(digit - '0');
        }
        if (value > 255) return std::nullopt;
        bytes[part++] = static_cast<unsigned char>(value);
        if (end == text.size()) break;
        start = end + 1;
    }
    if (part != bytes.size()) return std::nullopt;
    return bytes;
}

std::vector<InterfaceAddress> usable_ipv4_interfaces(const std::vector<RawInterfaceAddress>& entries) {
    std::vector<InterfaceAddress> usable;
    for (const auto& entry : entries) {
        if (!is_usable(entry)) continue;
        usable.push_back({entry.name, entry.address,
                          entry.netmask.value_or(std::string(DEFAULT_NETMASK)), entry.broadcast,
                          entry.address.starts_with(HOTSPOT_PREFIX)});
    }
    std::stable_sort(usable.begin(), usable.end(), [](const auto& a, const auto& b) {
        return std::forward_as_tuple(!a.is_hotspot, a.name, a.address) <
               std::forward_as_tuple(!b.is_hotspot, b.name, b.address);
    });
    return usable;
}

}  // namespace vistrel
