// GetAdaptersAddresses: one entry per unicast address of every adapter, named by the adapter's
// friendly name (WLAN, Ethernet, Local Area Connection* 10).
#include "platform/network_interfaces.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "platform/win32/wide_text.hpp"

namespace vistrel::platform {
namespace {

std::string ipv4_text(const in_addr& address) {
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) == nullptr) return {};
    return text;
}

RawInterfaceAddress::Family family_of(const SOCKADDR* address) {
    if (address == nullptr) return RawInterfaceAddress::Family::Other;
    if (address->sa_family == AF_INET) return RawInterfaceAddress::Family::Ipv4;
    if (address->sa_family == AF_INET6) return RawInterfaceAddress::Family::Ipv6;
    return RawInterfaceAddress::Family::Other;
}

// The netmask from the on-link prefix, and the broadcast address the subnet has (none for a
// loopback adapter or a subnet without room for one).
void add_ipv4_details(RawInterfaceAddress& entry, const IP_ADAPTER_ADDRESSES& adapter,
                      const IP_ADAPTER_UNICAST_ADDRESS& unicast) {
    const auto& address = reinterpret_cast<const sockaddr_in*>(unicast.Address.lpSockaddr)->sin_addr;
    entry.address = ipv4_text(address);
    const ULONG prefix = unicast.OnLinkPrefixLength;
    if (prefix > 32) return;
    ULONG mask = 0;
    if (ConvertLengthToIpv4Mask(prefix, &mask) != NO_ERROR) return;
    in_addr netmask{};
    netmask.s_addr = mask;
    entry.netmask = ipv4_text(netmask);
    if (adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK || prefix >= 31) return;
    in_addr broadcast{};
    broadcast.s_addr = address.s_addr | ~mask;
    entry.broadcast = ipv4_text(broadcast);
}

// The adapter list, grown until it fits (adapters may appear between two calls).
std::unique_ptr<char[]> adapter_list() {
    constexpr ULONG FLAGS = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto buffer = std::make_unique<char[]>(size);
        const ULONG status =
            GetAdaptersAddresses(AF_UNSPEC, FLAGS, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.get()), &size);
        if (status == ERROR_SUCCESS) return buffer;
        if (status == ERROR_NO_DATA) return nullptr;
        if (status != ERROR_BUFFER_OVERFLOW) throw win32::last_error("GetAdaptersAddresses failed", status);
    }
    throw win32::last_error("GetAdaptersAddresses failed", ERROR_BUFFER_OVERFLOW);
}

}  // namespace

std::vector<RawInterfaceAddress> interface_address_entries() {
    const auto buffer = adapter_list();
    std::vector<RawInterfaceAddress> entries;
    if (!buffer) return entries;
    for (auto* adapter = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.get()); adapter; adapter = adapter->Next) {
        const std::string name = adapter->FriendlyName ? win32::to_utf8(adapter->FriendlyName) : "";
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            RawInterfaceAddress entry;
            entry.name = name;
            entry.is_up = adapter->OperStatus == IfOperStatusUp;
            entry.family = family_of(unicast->Address.lpSockaddr);
            if (entry.family == RawInterfaceAddress::Family::Ipv4) add_ipv4_details(entry, *adapter, *unicast);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

}  // namespace vistrel::platform
