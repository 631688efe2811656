// Filling in the adapter and IPv4 address of a network status object when the system's own answer
// lacks them: a route probe (which local address would the system use to reach the internet?)
// and a scan of the interface list.
//
// No shared state: each call opens its own probe socket. Any thread; no lock.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interfaces.hpp"
#include "core/json_text.hpp"

namespace vistrel::network_tools {

// The route probe connects a UDP socket to this address; connecting a datagram socket sends
// nothing, it only makes the system choose the route and the local address.
struct ProbeTarget {
    std::string address = "8.8.8.8";
    unsigned short port = 80;
};

// Interfaces whose lower-cased name holds one of these are not scanned. Unlike the receiver's
// own list, vgate, Tailscale and ZeroTier interfaces are.
inline constexpr std::array<std::string_view, 5> FALLBACK_SKIPPED_NAMES = {"loopback", "vmware", "virtualbox",
                                                                          "docker", "wsl"};

// The local IPv4 address the system picks for `target`; empty when any step fails.
std::optional<std::string> route_probe(const ProbeTarget& target);

// The scan over `entries` (in their order): an interface reported down is skipped, as are the
// names above and addresses beginning "127." or "169.254.". An address equal to `primary` sets
// "interfaceName" and "ipAddress" at once; otherwise the first address that does not begin
// "192.168.137." (the hotspot's) sets both, when there is one.
void apply_interface_scan(Json& status, const std::optional<std::string>& primary,
                          const std::vector<RawInterfaceAddress>& entries);

// A member that is a non-empty text.
bool has_text(const Json& object, const char* member);

class AddressFallback {
public:
    using InterfaceSource = std::function<std::vector<RawInterfaceAddress>()>;

    // `interfaces` lists the system's address entries (by default the operating system's
    // enumeration; an OsError from it counts as no interfaces).
    explicit AddressFallback(ProbeTarget target = {}, InterfaceSource interfaces = {});

    // `status` unchanged when it has both "interfaceName" and "ipAddress"; otherwise probed
    // and scanned. Never fails.
    Json complete(Json status) const;

private:
    ProbeTarget _target;
    InterfaceSource _interfaces;
};

}  // namespace vistrel::network_tools
