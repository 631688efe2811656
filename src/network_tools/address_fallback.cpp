#include "network_tools/address_fallback.hpp"

#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/text.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/uninheritable.hpp"

namespace vistrel::network_tools {
namespace {

namespace ip = boost::asio::ip;

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool skipped_interface(const RawInterfaceAddress& entry) {
    if (entry.is_up == false) return true;
    const std::string name = text::to_lower_ascii(entry.name);
    for (const std::string_view word : FALLBACK_SKIPPED_NAMES)
        if (name.find(word) != std::string::npos) return true;
    return false;
}

void set_address(Json& status, const RawInterfaceAddress& entry) {
    status["interfaceName"] = entry.name;
    status["ipAddress"] = entry.address;
}

std::vector<RawInterfaceAddress> listed_entries(const AddressFallback::InterfaceSource& interfaces) {
    try {
        return interfaces();
    } catch (const std::system_error&) {
        return {};
    }
}

}  // namespace

std::optional<std::string> route_probe(const ProbeTarget& target) {
    boost::system::error_code error;
    const ip::address_v4 address = ip::make_address_v4(target.address, error);
    if (error) return std::nullopt;
    boost::asio::io_context context;
    ip::udp::socket socket(context);
    platform::open_uninheritable(socket, ip::udp::v4(), error);
    if (error) return std::nullopt;
    socket.connect(ip::udp::endpoint(address, target.port), error);
    if (error) return std::nullopt;
    const ip::udp::endpoint local = socket.local_endpoint(error);
    if (error || local.address().is_unspecified()) return std::nullopt;
    return local.address().to_string();
}

void apply_interface_scan(Json& status, const std::optional<std::string>& primary,
                          const std::vector<RawInterfaceAddress>& entries) {
    const RawInterfaceAddress* fallback = nullptr;
    for (const RawInterfaceAddress& entry : entries) {
        if (entry.family != RawInterfaceAddress::Family::Ipv4 || skipped_interface(entry)) continue;
        if (starts_with(entry.address, "127.") || starts_with(entry.address, "169.254.")) continue;
        if (!fallback && !starts_with(entry.address, HOTSPOT_PREFIX)) fallback = &entry;
        if (primary && entry.address == *primary) {
            set_address(status, entry);
            return;
        }
    }
    if (fallback) set_address(status, *fallback);
}

bool has_text(const Json& object, const char* member) {
    const auto found = object.find(member);
    return found != object.end() && found->is_string() && !found->get_ref<const std::string&>().empty();
}

AddressFallback::AddressFallback(ProbeTarget target, InterfaceSource interfaces)
    : _target(std::move(target)), _interfaces(interfaces ? std::move(interfaces) : InterfaceSource(platform::interface_address_entries)) {}

Json AddressFallback::complete(Json status) const {
    if (has_text(status, "ipAddress") && has_text(status, "interfaceName")) return status;
    apply_interface_scan(status, route_probe(_target), listed_entries(_interfaces));
    return status;
}

}  // namespace vistrel::network_tools
