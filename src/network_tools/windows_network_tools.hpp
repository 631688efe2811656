// The Windows form of the network tools: PowerShell scripts on the Windows Runtime's connectivity
// and tethering classes, and `netsh wlan export profile` for the Wi-Fi key. Portable code over
// platform/process, so that it runs on Linux against stand-in tools in a fake SystemRoot.
//
// Holds only its settings (immutable after construction); calls may run at the same time on any
// threads. No lock is taken, and none may be held by the caller while a call blocks on its tool.
#pragma once

#include <chrono>
#include <filesystem>

#include "platform/windows_tools.hpp"
#include "network_tools/address_fallback.hpp"
#include "network_tools/network_tools.hpp"

namespace vistrel {

class WindowsNetworkTools : public NetworkTools {
public:
    struct Options {
        // Tools under <SystemRoot>/System32.
        WindowsTools tools = WindowsTools::from_environment();
        // The status and the hotspot credentials scripts.
        std::chrono::milliseconds script_timeout{std::chrono::seconds(15)};
        std::chrono::milliseconds hotspot_switch_timeout{std::chrono::seconds(40)};
        std::chrono::milliseconds wifi_export_timeout{std::chrono::seconds(10)};
        // Where the "Vistrel-WiFi-" folder is made; empty: the system's temporary folder.
        std::filesystem::path temp_folder;
        // Fills in the adapter and address when the status lacks them.
        network_tools::AddressFallback fallback = network_tools::AddressFallback();
    };

    WindowsNetworkTools() : WindowsNetworkTools(Options{}) {}
    explicit WindowsNetworkTools(Options options);

    Json get_network_status() override;
    std::string get_wifi_password(std::string_view ssid) override;
    HotspotCredentials get_hotspot_password() override;
    Json set_hotspot(bool enabled) override;

private:
    Options _options;
};

// netsh.exe's arguments for exporting the profile `name` with its key in clear into `folder`;
// each item is one argument, so a name with spaces stays whole.
std::vector<std::string> wifi_export_arguments(std::string_view name, const std::filesystem::path& folder);

}  // namespace vistrel
