#include "network_tools/windows_network_tools.hpp"

#include <system_error>

#include "core/paths.hpp"
#include "network_tools/powershell.hpp"
#include "network_tools/wifi_profile.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

fs::path temp_parent(const fs::path& configured) {
    return configured.empty() ? fs::temp_directory_path() : configured;
}

// Runs netsh to export the profile into `folder`; its output is not used.
void export_wifi_profile(const fs::path& netsh, const std::string& name, const fs::path& folder,
                         std::chrono::milliseconds timeout) {
    platform::ToolResult result;
    try {
        result = platform::run_tool(netsh, wifi_export_arguments(name, folder), {}, timeout);
    } catch (const std::system_error&) {
        throw NetworkToolError(network_text::WIFI_CONFIG_UNREADABLE);
    }
    if (result.timed_out) throw NetworkToolError(network_text::WIFI_CONFIG_UNREADABLE);
    if (result.exit_code != 0) throw NetworkToolError(network_text::WIFI_KEY_REFUSED);
}

}  // namespace

std::vector<std::string> wifi_export_arguments(std::string_view name, const fs::path& folder) {
    return {"wlan", "export", "profile", "name=" + std::string(name), "folder=" + path_to_utf8(folder), "key=clear"};
}

WindowsNetworkTools::WindowsNetworkTools(Options options)
    : _options(std::move(options)) {}

Json WindowsNetworkTools::get_network_status() {
    Json status = _powershell_json(powershell_path(_options.tools), NETWORK_STATUS_SCRIPT, _options.script_timeout);
    return _options.fallback.complete(std::move(status));
}

std::string WindowsNetworkTools::get_wifi_password(std::string_view ssid) {
    const std::string name = network_tools::checked_wifi_name(ssid);
    std::optional<network_tools::PrivateExportFolder> folder;
    try {
        folder.emplace(temp_parent(_options.temp_folder));
    } catch (const std::system_error&) {
        throw NetworkToolError(network_text::WIFI_CONFIG_UNREADABLE);
    }
    export_wifi_profile(_options.tools.system32("netsh.exe"), name, folder->path(), _options.wifi_export_timeout);
    std::optional<std::string> key = network_tools::find_exported_key(folder->path(), name);
    if (!key) throw NetworkToolError(network_text::WIFI_KEY_MISSING);
    return std::move(*key);
}

HotspotCredentials WindowsNetworkTools::get_hotspot_password() {
    // The answer carries the passphrase: a failure's message comes from the error output only.
    const Json answer = _powershell_json(powershell_path(_options.tools), HOTSPOT_PASSWORD_SCRIPT,
                                         _options.script_timeout, {}, network_tools::ErrorSource::ErrorOutputOnly);
    HotspotCredentials credentials{network_tools::member_text(answer, "ssid"),
                                   network_tools::member_text(answer, "password")};
    if (credentials.password.empty()) throw NetworkToolError(network_text::NO_HOTSPOT_PASSWORD);
    return credentials;
}

Json WindowsNetworkTools::set_hotspot(bool enabled) {
    const platform::Environment action{{HOTSPOT_ACTION_VARIABLE, enabled ? "start" : "stop"}};
    Json operation = _powershell_json(powershell_path(_options.tools), HOTSPOT_CONTROL_SCRIPT,
                                      _options.hotspot_switch_timeout, action);
    network_tools::require_hotspot_success(operation);
    return operation;
}

}  // namespace vistrel
