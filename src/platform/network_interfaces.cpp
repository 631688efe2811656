#include "platform/network_interfaces.hpp"

namespace vistrel {

// Declared with InterfaceAddress in core; lives here because it asks the operating system.
std::vector<InterfaceAddress> list_ipv4_interfaces() {
    return usable_ipv4_interfaces(platform::interface_address_entries());
}

}  // namespace vistrel
