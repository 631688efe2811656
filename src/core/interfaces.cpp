#include "core/interfaces.hpp"

#include <algorithm>
#include <boost/asio/ip/address_v4.hpp>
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
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address_v4(text, error);
    if (error) return false;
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
