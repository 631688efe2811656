// The receiver's three PowerShell scripts executed, not only parsed: PowerShell 7 (the dotnet tool
// in ~/.dotnet/tools) runs each one as the program passes it, through a stand-in powershell.exe
// that swaps the Windows Runtime types and the network cmdlets for stand-ins
// (powershell/windows_runtime.ps1) and sets a console code page without Chinese. The answers go
// through the same C++ that reads them on Windows, so Chinese names and error texts make the whole
// round trip. A wait of 30 s for a switch that never ends is not run here.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/paths.hpp"
#include "network_tools/network_tool_error.hpp"
#include "network_tools/windows_network_tools.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

using testing::EnvGuard;

// A start of PowerShell takes seconds on a busy machine; the scripts' own limits are not under test.
constexpr std::chrono::minutes GENEROUS{5};

class ScriptsUnderPowerShell : public ::testing::Test {
protected:
    ScriptsUnderPowerShell() {
        const fs::path folder = _root / "System32" / "WindowsPowerShell" / "v1.0";
        fs::create_directories(folder);
        fs::create_symlink(VISTREL_POWERSHELL_STANDIN, folder / "powershell.exe");
    }

    void SetUp() override {
        if (!fs::exists(VISTREL_PWSH)) FAIL() << "PowerShell 7 is missing: " << VISTREL_PWSH << " (scripts/install-deps.sh windows)";
    }

    WindowsNetworkTools tools() const {
        WindowsNetworkTools::Options options;
        options.tools = WindowsTools(_root.path());
        options.script_timeout = GENEROUS;
        options.hotspot_switch_timeout = GENEROUS;
        options.fallback = network_tools::AddressFallback({"127.0.0.1", 9}, [] { return std::vector<RawInterfaceAddress>{}; });
        return WindowsNetworkTools(options);
    }

    // What the stand-in tethering manager was asked to do.
    std::string switch_calls() const {
        std::ifstream in(_root / "calls.txt");
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string error_of(const std::function<void()>& call) const {
        try {
            call();
        } catch (const NetworkToolError& error) {
            return error.what();
        }
        return "no error";
    }

    testing::TempDir _root;
    EnvGuard _pwsh{"STANDIN_PWSH", VISTREL_PWSH};
    EnvGuard _calls{"STANDIN_CALLS", path_to_utf8(_root / "calls.txt")};
};

TEST_F(ScriptsUnderPowerShell, StatusOfAWifiConnectionWithAChineseName) {
    EnvGuard profile{"STANDIN_PROFILE", "wifi"};
    EnvGuard ssid{"STANDIN_SSID", "会议室 Wi-Fi"};
    EnvGuard name{"STANDIN_PROFILE_NAME", "会议室 Wi-Fi 2"};
    // The profile is found by name; its adapter's first address that is not link-local is taken.
    EnvGuard profiles{"STANDIN_NET_PROFILES", "以太网:3:Internet,会议室 Wi-Fi 2:7:Internet"};
    EnvGuard adapters{"STANDIN_ADAPTERS", "3:以太网,7:WLAN 2"};
    EnvGuard addresses{"STANDIN_ADDRESSES", "3:10.0.0.5,7:169.254.3.4,7:192.168.1.20"};
    EnvGuard state{"STANDIN_HOTSPOT_STATE", "On"};
    EnvGuard hotspot{"STANDIN_HOTSPOT_SSID", "投屏热点"};
    EnvGuard clients{"STANDIN_CLIENTS", "2"};

    const Json status = tools().get_network_status();
    EXPECT_EQ(status.dump(), Json({{"connected", true},
                                   {"connectionType", "wifi"},
                                   {"networkName", "会议室 Wi-Fi"},
                                   {"interfaceName", "WLAN 2"},
                                   {"ipAddress", "192.168.1.20"},
                                   {"connectivity", "InternetAccess"},
                                   {"hotspotAvailable", true},
                                   {"hotspotState", "On"},
                                   {"hotspotSsid", "投屏热点"},
                                   {"hotspotClients", 2},
                                   {"hotspotMaxClients", 8}})
                                 .dump());
}

// A cable connection whose profile name matches no network profile, on a PC without hotspot: the
// first profile with internet stands in, and the hotspot reads as unavailable.
TEST_F(ScriptsUnderPowerShell, StatusOfACableConnectionWithoutHotspot) {
    EnvGuard profile{"STANDIN_PROFILE", "ethernet"};
    EnvGuard name{"STANDIN_PROFILE_NAME", "网络 3"};
    EnvGuard profiles{"STANDIN_NET_PROFILES", "家庭:4:NoTraffic,办公室:5:Internet"};
    EnvGuard adapters{"STANDIN_ADAPTERS", "5:以太网 2"};
    EnvGuard addresses{"STANDIN_ADDRESSES", "5:10.1.2.3"};
    EnvGuard state{"STANDIN_HOTSPOT_STATE", "<unsupported>"};

    const Json status = tools().get_network_status();
    EXPECT_EQ(status["connectionType"], "ethernet");
    EXPECT_EQ(status["networkName"], "网络 3");
    EXPECT_EQ(status["interfaceName"], "以太网 2");
    EXPECT_EQ(status["ipAddress"], "10.1.2.3");
    EXPECT_EQ(status["hotspotAvailable"], false);
    EXPECT_EQ(status["hotspotState"], "Unavailable");
    EXPECT_EQ(status["hotspotMaxClients"], 0);
}

TEST_F(ScriptsUnderPowerShell, HotspotCredentialsComeBackWhole) {
    EnvGuard profile{"STANDIN_PROFILE", "ethernet"};
    EnvGuard ssid{"STANDIN_HOTSPOT_SSID", "投屏热点"};
    EnvGuard passphrase{"STANDIN_HOTSPOT_PASSPHRASE", "密码 12345678"};
    const HotspotCredentials credentials = tools().get_hotspot_password();
    EXPECT_EQ(credentials.ssid, "投屏热点");
    EXPECT_EQ(credentials.password, "密码 12345678");
}

// The script's own Chinese error text arrives whole although the console's code page has no Chinese.
TEST_F(ScriptsUnderPowerShell, WithoutAConnectionTheScriptsChineseErrorArrives) {
    EnvGuard profile{"STANDIN_PROFILE", "none"};
    EXPECT_EQ(error_of([this] { tools().get_hotspot_password(); }), "当前没有可共享的网络连接");
}

TEST_F(ScriptsUnderPowerShell, SwitchingOnReportsTheOperationAndTheNewState) {
    EnvGuard profile{"STANDIN_PROFILE", "ethernet"};
    EnvGuard hotspot{"STANDIN_HOTSPOT_SSID", "投屏热点"};
    const Json operation = tools().set_hotspot(true);
    EXPECT_EQ(operation.dump(), Json({{"success", true},
                                      {"status", "Success"},
                                      {"error", ""},
                                      {"state", "On"},
                                      {"ssid", "投屏热点"},
                                      {"clients", 0},
                                      {"maxClients", 8}})
                                    .dump());
    EXPECT_EQ(switch_calls(), "start\n");
}

TEST_F(ScriptsUnderPowerShell, AFailedSwitchOffNamesWindowsReason) {
    EnvGuard profile{"STANDIN_PROFILE", "wifi"};
    EnvGuard status{"STANDIN_OPERATION_STATUS", "WiFiDeviceOff"};
    EnvGuard reason{"STANDIN_OPERATION_ERROR", "无线网卡已关闭"};
    EXPECT_EQ(error_of([this] { tools().set_hotspot(false); }), "移动热点操作失败：无线网卡已关闭");
    EXPECT_EQ(switch_calls(), "stop\n");
}

}  // namespace
}  // namespace vistrel
