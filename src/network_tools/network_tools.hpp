// The network tools behind the page's network dialog: the PC's network status, the saved Wi-Fi
// key, the mobile hotspot's credentials and its switch. One interface, two forms:
// WindowsNetworkTools (PowerShell scripts and netsh) and NetworkManagerTools (nmcli on Linux);
// make_network_tools() picks the running system's.
//
// No shared state: every call starts its own tools and blocks the calling thread (a page-call
// thread) until they end or time out; calls may run at the same time. No lock is taken.
// Failures are NetworkToolError with the user's message. Nothing here logs, and no password is
// kept, written to a file that outlives the call, or put into an error message.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "network_tools/network_tool_error.hpp"

namespace vistrel {

struct HotspotCredentials {
    std::string ssid;      // "" when the system gives none
    std::string password;  // never empty
};

class NetworkTools {
public:
    virtual ~NetworkTools() = default;

    // The network status object: "connected", "connectionType", "networkName", "interfaceName",
    // "ipAddress", "connectivity", "hotspotAvailable", "hotspotState", "hotspotSsid",
    // "hotspotClients", "hotspotMaxClients", in this order.
    virtual Json get_network_status() = 0;
    // The saved key of the Wi-Fi network `ssid` (trimmed; 1-64 characters).
    virtual std::string get_wifi_password(std::string_view ssid) = 0;
    virtual HotspotCredentials get_hotspot_password() = 0;
    // Switches the hotspot on (true) or off and returns the operation result: "success",
    // "status", "error", "state", "ssid", "clients", "maxClients". A result without success
    // fails with "移动热点操作失败：{detail}".
    virtual Json set_hotspot(bool enabled) = 0;
};

// WindowsNetworkTools on Windows, NetworkManagerTools elsewhere, with their default settings.
std::unique_ptr<NetworkTools> make_network_tools();

namespace network_tools {

inline constexpr std::size_t WIFI_NAME_LIMIT = 64;

// `ssid` trimmed; NetworkToolError "当前没有可读取密码的 Wi-Fi" when that is empty or longer than
// WIFI_NAME_LIMIT characters.
std::string checked_wifi_name(std::string_view ssid);
// A member as text: a string as it is, absent or null as "", anything else as its JSON text.
std::string member_text(const Json& object, const char* member);
// NetworkToolError "移动热点操作失败：{detail}" unless "success" is true; the detail is "error" when
// it is a non-empty text, else "status" when it is, else "未知错误".
void require_hotspot_success(const Json& operation);

}  // namespace network_tools
}  // namespace vistrel
