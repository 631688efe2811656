#include "platform/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <memory>

#include "core/errors.hpp"

namespace vistrel::platform {
namespace {

std::optional<std::string> ipv4_text(const sockaddr* address) {
    if (address == nullptr || address->sa_family != AF_INET) return std::nullopt;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) return std::nullopt;
    return std::string(text);
}

// glibc fills the broadcast slot with the address itself when the kernel reports no broadcast
// address; neither that nor 0.0.0.0 is one.
std::optional<std::string> broadcast_text(const ifaddrs* item, const std::string& address) {
    auto broadcast = ipv4_text(item->ifa_broadaddr);
    if (broadcast && (*broadcast == address || *broadcast == "0.0.0.0")) broadcast.reset();
    return broadcast;
}

RawInterfaceAddress::Family family_of(const sockaddr* address) {
    if (address == nullptr) return RawInterfaceAddress::Family::Other;
    if (address->sa_family == AF_INET) return RawInterfaceAddress::Family::Ipv4;
    if (address->sa_family == AF_INET6) return RawInterfaceAddress::Family::Ipv6;
    return RawInterfaceAddress::Family::Other;
}

}  // namespace

std::vector<RawInterfaceAddress> interface_address_entries() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) throw OsError::from_errno("getifaddrs failed");
    const std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, &freeifaddrs);

    std::vector<RawInterfaceAddress> entries;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        RawInterfaceAddress entry;
        entry.name = item->ifa_name ? item->ifa_name : "";
        // Up means operational: administratively up and with a carrier, as Windows reports it.
        entry.is_up = (item->ifa_flags & IFF_UP) != 0 && (item->ifa_flags & IFF_RUNNING) != 0;
        entry.family = family_of(item->ifa_addr);
        entry.address = ipv4_text(item->ifa_addr).value_or("");
        entry.netmask = ipv4_text(item->ifa_netmask);
        if (item->ifa_flags & IFF_BROADCAST) entry.broadcast = broadcast_text(item, entry.address);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace vistrel::platform
