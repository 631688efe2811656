// The IPv4 addresses the receiver announces: interfaces that are up, not virtual or private to
// the PC, with an ordinary address; the PC's own mobile hotspot first.
//
// Stateless. usable_ipv4_interfaces is a pure function (any thread); list_ipv4_interfaces asks
// the operating system and is defined in vistrel_platform (platform/network_interfaces.cpp), so
// a caller links vistrel_platform. Takes no lock; callers run it outside their own locks.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel {

struct InterfaceAddress {
    std::string name;       // as the operating system reports it (WLAN, Local Area Connection* 10)
    std::string address;    // dotted decimal
    std::string netmask;    // "255.255.255.0" when none is reported
    std::optional<std::string> broadcast;
    bool is_hotspot = false;  // address begins with "192.168.137." (Windows' mobile hotspot)

    bool operator==(const InterfaceAddress&) const = default;
};

// Matched as substrings of the lower-cased interface name.
inline constexpr std::array<std::string_view, 8> _VIRTUAL_HINTS = {
    "vmware", "virtualbox", "docker", "wsl", "vgate", "loopback", "tailscale", "zerotier"};

inline constexpr std::string_view HOTSPOT_PREFIX = "192.168.137.";
inline constexpr std::string_view DEFAULT_NETMASK = "255.255.255.0";

// One address entry of one interface, as the operating system lists it.
struct RawInterfaceAddress {
    enum class Family { Ipv4, Ipv6, Other };

    std::string name;
    std::optional<bool> is_up;  // empty when the system reports no state for the interface
    Family family = Family::Other;
    std::string address;
    std::optional<std::string> netmask;
    std::optional<std::string> broadcast;
};

// Filters (down, virtual, not IPv4, unparsable, loopback, link-local, unspecified) and sorts
// stably: hotspot first, then name, then address, as texts in code-point order.
std::vector<InterfaceAddress> usable_ipv4_interfaces(const std::vector<RawInterfaceAddress>& entries);

// The four bytes of a dotted quad: exactly four decimal parts of 0-255 without leading zeros, as
// inet_pton reads them (Asio on Windows also takes "192.168.1" and other short forms). Empty
// for anything else.
std::optional<std::array<unsigned char, 4>> parse_ipv4(std::string_view text);

// usable_ipv4_interfaces over the operating system's interface enumeration. Throws OsError when
// the enumeration itself fails.
std::vector<InterfaceAddress> list_ipv4_interfaces();

}  // namespace vistrel
