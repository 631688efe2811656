// A fake SystemRoot whose powershell.exe and netsh.exe are the network double, with rules for the
// three scripts and network status objects to answer with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "network_tools/network_api.hpp"
#include "network_tools/windows_network_tools.hpp"
#include "network_tools/tool_double.hpp"

namespace vistrel::testing {

// Texts that occur only in one script each.
inline constexpr const char* STATUS_MARK = "GetNetworkConnectivityLevel";
inline constexpr const char* PASSWORD_MARK = "Passphrase";
inline constexpr const char* CONTROL_MARK = "StartTetheringAsync";

inline Json status_object(const std::string& type = "wifi", const std::string& name = "Home Net") {
    return Json{{"connected", true},         {"connectionType", type},    {"networkName", name},
                {"interfaceName", "WLAN"},   {"ipAddress", "192.168.1.20"}, {"connectivity", "InternetAccess"},
                {"hotspotAvailable", true},  {"hotspotState", "Off"},     {"hotspotSsid", "Tavrin-AP"},
                {"hotspotClients", 0},       {"hotspotMaxClients", 8}};
}

inline DoubleJson script_answer(const char* mark, int exit_code, const std::string& out, const std::string& err = "") {
    return answer("powershell.exe", {mark}, exit_code, out, err);
}
inline DoubleJson status_answer(const Json& status) { return script_answer(STATUS_MARK, 0, status.dump()); }

class FakeWindows : public ::testing::Test {
protected:
    FakeWindows() {
        ToolDouble::install(system32(), "netsh.exe");
        ToolDouble::install(system32() / "WindowsPowerShell" / "v1.0", "powershell.exe");
        std::filesystem::create_directories(temp());
    }

    std::filesystem::path system32() const { return _root / "System32"; }
    std::filesystem::path temp() const { return _root / "temp"; }

    WindowsNetworkTools::Options options() const {
        WindowsNetworkTools::Options options;
        options.tools = WindowsTools(_root.path());
        options.temp_folder = temp();
        options.fallback = network_tools::AddressFallback({"127.0.0.1", 9}, [this] { return interfaces; });
        return options;
    }
    NetworkApi api(WindowsNetworkTools::Options options) const {
        return NetworkApi(std::make_unique<WindowsNetworkTools>(std::move(options)), std::chrono::milliseconds(0));
    }
    NetworkApi api() const { return api(options()); }

    // Export folders still in the temporary folder.
    std::vector<std::string> leftover_exports() const {
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(temp()))
            if (entry.path().filename().string().rfind("Vistrel-WiFi-", 0) == 0) left.push_back(entry.path().string());
        return left;
    }

    ToolDouble tools;
    std::vector<RawInterfaceAddress> interfaces;

private:
    TempDir _root;
};

}  // namespace vistrel::testing
