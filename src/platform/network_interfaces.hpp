// The operating system's list of interface address entries (name, up state, family, address,
// netmask, broadcast). Implementations: platform/posix/ (getifaddrs) and, later, platform/win32/
// (GetAdaptersAddresses). No state, no lock; any thread.
#pragma once

#include <vector>

#include "core/interfaces.hpp"

namespace vistrel::platform {

// Every address entry of every interface, in the order the system lists them. Throws OsError when
// the enumeration fails.
std::vector<RawInterfaceAddress> interface_address_entries();

}  // namespace vistrel::platform
