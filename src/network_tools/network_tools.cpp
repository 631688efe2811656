#include "network_tools/network_tools.hpp"

#include "core/text.hpp"
#include "network_tools/address_fallback.hpp"
#include "network_tools/network_manager_tools.hpp"
#include "network_tools/windows_network_tools.hpp"

namespace vistrel {

std::unique_ptr<NetworkTools> make_network_tools() {
#ifdef _WIN32
    return std::make_unique<WindowsNetworkTools>();
#else
    return std::make_unique<NetworkManagerTools>();
#endif
}

namespace network_tools {

std::string checked_wifi_name(std::string_view ssid) {
    std::string name = text::trim(ssid);
    if (name.empty() || text::length(name) > WIFI_NAME_LIMIT) throw NetworkToolError(network_text::NO_WIFI_NAME);
    return name;
}

std::string member_text(const Json& object, const char* member) {
    const auto found = object.find(member);
    if (found == object.end() || found->is_null()) return "";
    return found->is_string() ? found->get<std::string>() : found->dump();
}

void require_hotspot_success(const Json& operation) {
    const auto success = operation.find("success");
    if (success != operation.end() && *success == true) return;
    std::string detail = network_text::UNKNOWN_ERROR;
    if (has_text(operation, "error"))
        detail = operation.at("error").get<std::string>();
    else if (has_text(operation, "status"))
        detail = operation.at("status").get<std::string>();
    throw NetworkToolError(network_text::HOTSPOT_FAILED + detail);
}

}  // namespace network_tools
}  // namespace vistrel
