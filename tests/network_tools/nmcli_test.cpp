// The Linux path: nmcli's terse output parsed, and the network status, Wi-Fi key and hotspot
// through a stand-in nmcli first on PATH.
#include <gtest/gtest.h>

#include "network_tools/network_api.hpp"
#include "network_tools/network_manager_tools.hpp"
#include "network_tools/tool_double.hpp"

namespace vistrel {
namespace {

using testing::answer;
using testing::DoubleJson;
namespace text_ = network_text;
using Args = std::vector<std::string>;

TEST(NmcliOutputTest, SplitsTerseLinesAtUnescapedColons) {
    EXPECT_EQ(nmcli::split_terse_line("yes:Caf\\:e \\\\ 5G:\r"), (Args{"yes", "Caf:e \\ 5G", ""}));
    EXPECT_EQ(nmcli::split_terse_line(""), (Args{""}));
}

TEST(NmcliOutputTest, ParsesDevicesAndFields) {
    const auto devices = nmcli::parse_device_show(
        "GENERAL.DEVICE:wlan0\nGENERAL.TYPE:wifi\nGENERAL.STATE:100 (connected)\nGENERAL.CONNECTION:Home:Net\n"
        "GENERAL.CON-UUID:u-1\nIP4.ADDRESS[1]:169.254.1.1/16\nIP4.ADDRESS[2]:192.168.1.20/24\nIP4.GATEWAY:192.168.1.1\n"
        "WIFI-PROPERTIES.AP:yes\n\nGENERAL.DEVICE:eth0\nGENERAL.TYPE:ethernet\nGENERAL.STATE:20 (unavailable)\n"
        "GENERAL.CONNECTION:--\nIP4.GATEWAY:\n");
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, "wlan0");
    EXPECT_EQ(devices[0].state, 100);
    EXPECT_EQ(devices[0].connection, "Home:Net");
    EXPECT_EQ(devices[0].connection_uuid, "u-1");
    EXPECT_EQ(devices[0].ipv4, (Args{"169.254.1.1", "192.168.1.20"}));
    EXPECT_EQ(devices[0].gateway, "192.168.1.1");
    EXPECT_TRUE(devices[0].ap_capable);
    EXPECT_EQ(devices[1].state, 20);
    EXPECT_EQ(devices[1].connection, "");
    EXPECT_FALSE(devices[1].ap_capable);

    const auto fields = nmcli::parse_fields("802-11-wireless.ssid:My:Net\r\n802-11-wireless-security.psk:--\n");
    EXPECT_EQ(fields.at("802-11-wireless.ssid"), "My:Net");
    EXPECT_EQ(fields.at("802-11-wireless-security.psk"), "");
}

// What a stand-in `nmcli device show` lists.
struct DeviceText {
    std::string name, type;
    int state;
    std::string connection, uuid;
    Args addresses;
    std::string gateway;
    bool ap = true;
};

std::string device_show(const std::vector<DeviceText>& devices) {
    std::string out;
    for (const DeviceText& d : devices) {
        out += "GENERAL.DEVICE:" + d.name + "\nGENERAL.TYPE:" + d.type + "\nGENERAL.STATE:" + std::to_string(d.state) +
               " (state)\nGENERAL.CONNECTION:" + d.connection + "\nGENERAL.CON-UUID:" + d.uuid + "\n";
        for (std::size_t i = 0; i < d.addresses.size(); ++i)
            out += "IP4.ADDRESS[" + std::to_string(i + 1) + "]:" + d.addresses[i] + "\n";
        out += "IP4.GATEWAY:" + d.gateway + "\n";
        if (d.type == "wifi") out += std::string("WIFI-PROPERTIES.AP:") + (d.ap ? "yes" : "no") + "\n";
        out += "\n";
    }
    return out;
}

const DeviceText WLAN0_INTERNET{"wlan0", "wifi", 100, "Home Profile", "u-home", {"192.168.1.20/24"}, "192.168.1.1"};
const DeviceText WLAN1_SPARE{"wlan1", "wifi", 30, "", "", {}, ""};
const DeviceText WLAN1_HOTSPOT{"wlan1", "wifi", 100, "Hotspot", "u-hs", {"10.42.0.1/24"}, ""};
const DeviceText ETH0_INTERNET{"eth0", "ethernet", 100, "Wired 1", "u-wired", {"10.0.0.5/24"}, "10.0.0.1"};
const DeviceText LO{"lo", "loopback", 100, "lo", "u-lo", {"127.0.0.1/8"}, ""};

DoubleJson nmcli_rule(Args equal, int exit_code, const std::string& out, const std::string& err = "") {
    return {{"tool", "nmcli"}, {"equal", equal}, {"exit", exit_code}, {"stdout", out}, {"stderr", err}};
}
DoubleJson connectivity_rule(const std::string& level = "full") { return nmcli_rule({"CONNECTIVITY"}, 0, level + "\n"); }
DoubleJson devices_rule(const std::vector<DeviceText>& devices, bool once = false) {
    DoubleJson rule = nmcli_rule({"device", "show"}, 0, device_show(devices));
    rule["once"] = once;
    return rule;
}
// A connection's name and mode, as the tools ask before any secret.
DoubleJson mode_rule(const std::string& uuid, const std::string& ssid, const std::string& mode) {
    return nmcli_rule({"802-11-wireless.ssid,802-11-wireless.mode", "uuid", uuid}, 0,
                      "802-11-wireless.ssid:" + ssid + "\n802-11-wireless.mode:" + mode + "\n");
}
// The saved hotspot connection's name; exit code 10: there is none.
DoubleJson saved_hotspot_rule(const std::string& ssid, int exit_code = 0) {
    return nmcli_rule({"802-11-wireless.ssid", "id", "Hotspot"}, exit_code,
                      exit_code == 0 ? "802-11-wireless.ssid:" + ssid + "\n" : "");
}

class FakeNetworkManager : public ::testing::Test {
protected:
    FakeNetworkManager() { testing::ToolDouble::install(_bin.path(), "nmcli"); }

    NetworkManagerTools::Options options() const {
        NetworkManagerTools::Options options;
        options.fallback = network_tools::AddressFallback({"127.0.0.1", 9}, [this] { return interfaces; });
        return options;
    }
    NetworkApi api(NetworkManagerTools::Options options) const {
        return NetworkApi(std::make_unique<NetworkManagerTools>(std::move(options)), std::chrono::milliseconds(0));
    }
    NetworkApi api() const { return api(options()); }
    std::vector<Args> nmcli_calls() const {
        std::vector<Args> calls;
        for (const auto& run : tools.runs_of("nmcli")) calls.push_back(run.args);
        return calls;
    }
    void remove_nmcli() const { std::filesystem::remove(_bin / "nmcli"); }

    testing::ToolDouble tools;
    std::vector<RawInterfaceAddress> interfaces;

private:
    testing::TempDir _bin;
    testing::EnvGuard _path{"PATH", _bin.path().string()};
};

Json status(bool connected, const std::string& type, const std::string& name, const std::string& interface_name,
            const Json& address, const std::string& connectivity, bool hotspot, const std::string& state,
            const std::string& ssid) {
    return Json{{"ok", true},          {"connected", connected},   {"connectionType", type},
                {"networkName", name}, {"interfaceName", interface_name}, {"ipAddress", address},
                {"connectivity", connectivity}, {"hotspotAvailable", hotspot}, {"hotspotState", state},
                {"hotspotSsid", ssid}, {"hotspotClients", 0},     {"hotspotMaxClients", 0}};
}

struct StatusCase {
    const char* label;
    testing::Rules rules;
    Json answer;
};

std::ostream& operator<<(std::ostream& out, const StatusCase& c) { return out << c.label; }

class NmcliStatusTest : public FakeNetworkManager, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(NmcliStatusTest, AnswersTheNetworkStatusObject) {
    tools.rules(GetParam().rules);
    interfaces = {{"wlan9", true, RawInterfaceAddress::Family::Ipv4, "172.20.0.9", {}, {}}};
    const Json answer = api().get_network_status();
    EXPECT_EQ(answer, GetParam().answer);
    EXPECT_EQ(answer.dump(), GetParam().answer.dump()) << "member order";
    for (const auto& run : tools.runs_of("nmcli")) EXPECT_EQ(run.env["LC_ALL"], "C.UTF-8");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NmcliStatusTest,
    ::testing::Values(
        StatusCase{"Wi-Fi with a spare card for the hotspot",
                   {connectivity_rule(), devices_rule({LO, WLAN0_INTERNET, WLAN1_SPARE}),
                    mode_rule("u-home", "Home:Net", "infrastructure"),
                    saved_hotspot_rule("Tavrin-AP")},
                   status(true, "wifi", "Home:Net", "wlan0", "192.168.1.20", "InternetAccess", true, "Off", "Tavrin-AP")},
        StatusCase{"wired with the hotspot on",
                   {connectivity_rule("portal"), devices_rule({ETH0_INTERNET, WLAN1_HOTSPOT}),
                    mode_rule("u-hs", "Tavrin-AP", "ap")},
                   status(true, "ethernet", "Wired 1", "eth0", "10.0.0.5", "ConstrainedInternetAccess", true, "On",
                          "Tavrin-AP")},
        StatusCase{"Wi-Fi, the only card, SSID unreadable, never saved a hotspot",
                   {connectivity_rule("limited"), devices_rule({WLAN0_INTERNET}),
                    nmcli_rule({"uuid", "u-home"}, 10, "", "Error: no such connection")},
                   status(true, "wifi", "Home Profile", "wlan0", "192.168.1.20", "LocalAccess", false, "Unavailable", "")},
        StatusCase{"mobile broadband, link-local only: the scan fills in",
                   {connectivity_rule(), devices_rule({{"cdc-wdm0", "gsm", 100, "Carrier", "u-g", {"169.254.9.9/16"},
                                                        "10.64.0.1"}})},
                   status(true, "cellular", "Carrier", "wlan9", "172.20.0.9", "InternetAccess", false, "Unavailable", "")},
        StatusCase{"no gateway anywhere",
                   {connectivity_rule("none"),
                    devices_rule({{"eth0", "ethernet", 100, "LAN", "u-lan", {"10.0.0.5/24"}, ""},
                                  {"wlan1", "wifi", 20, "", "", {}, "", true}})},
                   status(false, "none", "", "wlan9", "172.20.0.9", "None", false, "Unavailable", "")}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// The stand-in's rules for one case, and the message the answer must carry.
struct MessageCase {
    const char* label;
    testing::Rules rules;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const MessageCase& c) { return out << c.label; }

class NmcliErrorTest : public FakeNetworkManager, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(NmcliErrorTest, AnswersTheMessage) {
    if (GetParam().rules.empty()) remove_nmcli();  // no rules: no nmcli on PATH
    else tools.rules(GetParam().rules);
    auto options = this->options();
    options.query_timeout = testing::time_out_for(GetParam().rules, options.query_timeout);
    EXPECT_EQ(api(options).get_network_status(), Json({{"ok", false}, {"error", GetParam().message}}));
    EXPECT_EQ(api(options).set_mobile_hotspot(true), Json({{"ok", false}, {"error", GetParam().message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NmcliErrorTest,
    ::testing::Values(
        MessageCase{"no nmcli", {}, text_::NM_MISSING},
        MessageCase{"NetworkManager not running",
                  {nmcli_rule({}, 8, "", "Error: NetworkManager is not running.\n")}, text_::NM_NOT_RUNNING},
        MessageCase{"hangs", {DoubleJson{{"tool", "nmcli"}, {"sleep_ms", 30'000}}}, text_::NM_UNAVAILABLE},
        MessageCase{"fails with a message", {nmcli_rule({}, 1, "partial", "Error: access denied.\n")},
                  "Error: access denied."},
        MessageCase{"fails silently", {nmcli_rule({}, 1, "")}, text_::NM_ERROR}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

using NmcliWifiTest = FakeNetworkManager;

testing::Rules wifi_status_rules() {
    return {connectivity_rule(), devices_rule({WLAN0_INTERNET}), mode_rule("u-home", "Home Net", "infrastructure")};
}
DoubleJson connection_list_rule() {
    return nmcli_rule({"UUID,TYPE,ACTIVE"}, 0,
                      "u-wired:802-3-ethernet:yes\nu-old:802-11-wireless:no\nu-hs:802-11-wireless:no\n"
                      "u-home:802-11-wireless:yes\n");
}
DoubleJson psk_rule(const std::string& uuid, int exit_code, const std::string& psk) {
    return nmcli_rule({"-s", "802-11-wireless-security.psk", uuid}, exit_code,
                      exit_code == 0 ? "802-11-wireless-security.psk:" + psk + "\n" : "");
}

TEST_F(NmcliWifiTest, AsksTheSecretOfTheMatchingConnectionOnly) {
    testing::Rules rules = wifi_status_rules();
    for (const auto& rule : {connection_list_rule(), mode_rule("u-old", "Home Net", "infrastructure"),
                             psk_rule("u-home", 0, "home-key"), psk_rule("u-old", 0, "old-key")})
        rules.push_back(rule);
    tools.rules(rules);

    EXPECT_EQ(api().reveal_wifi_password(), Json({{"ok", true}, {"password", "home-key"}, {"expiresSeconds", 30}}));
    const auto calls = nmcli_calls();
    EXPECT_EQ(calls.back(), (Args{"-s", "-t", "-e", "no", "-f", "802-11-wireless-security.psk", "connection", "show",
                                  "uuid", "u-home"}))
        << "the active connection comes first";
    for (const auto& call : calls) EXPECT_TRUE(call.front() != "-s" || call.back() == "u-home");
}

class NmcliWifiKeyTest : public FakeNetworkManager, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(NmcliWifiKeyTest, AnswersTheRowsMessage) {
    testing::Rules rules = wifi_status_rules();
    for (const auto& rule : GetParam().rules) rules.push_back(rule);
    tools.rules(rules);
    EXPECT_EQ(api().reveal_wifi_password(), Json({{"ok", false}, {"error", GetParam().message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NmcliWifiKeyTest,
    ::testing::Values(
        MessageCase{"secret refused", {connection_list_rule(), psk_rule("u-home", 4, "")}, text_::WIFI_KEY_REFUSED},
        MessageCase{"no saved key (enterprise)", {connection_list_rule(), psk_rule("u-home", 0, "")},
                    text_::WIFI_KEY_MISSING},
        MessageCase{"listing fails", {nmcli_rule({"UUID,TYPE,ACTIVE"}, 8, "")}, text_::WIFI_CONFIG_UNREADABLE},
        MessageCase{"name differs in case",
                    {nmcli_rule({"UUID,TYPE,ACTIVE"}, 0, "u-other:802-11-wireless:no\n"),
                     mode_rule("u-other", "HOME NET", "infrastructure"), psk_rule("u-other", 0, "k")},
                    text_::WIFI_KEY_MISSING}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

using NmcliHotspotTest = FakeNetworkManager;

TEST_F(NmcliHotspotTest, RevealsTheActiveHotspotsPassphrase) {
    tools.rules({devices_rule({ETH0_INTERNET, WLAN1_HOTSPOT}), mode_rule("u-hs", "Tavrin-AP", "ap"),
                 nmcli_rule({"-s", "u-hs"}, 0, "802-11-wireless.ssid:Tavrin-AP\n802-11-wireless-security.psk:hs-key\n")});
    EXPECT_EQ(api().reveal_hotspot_password(),
              Json({{"ok", true}, {"ssid", "Tavrin-AP"}, {"password", "hs-key"}, {"expiresSeconds", 30}}));
}

TEST_F(NmcliHotspotTest, HotspotPassphraseFailures) {
    tools.rules({devices_rule({ETH0_INTERNET, WLAN1_SPARE}), nmcli_rule({"id", "Hotspot"}, 10, "", "Error: unknown")});
    EXPECT_EQ(api().reveal_hotspot_password(), Json({{"ok", false}, {"error", text_::NM_NO_HOTSPOT_CONFIG}}));

    tools.rules({devices_rule({ETH0_INTERNET, WLAN1_SPARE}),
                 nmcli_rule({"id", "Hotspot"}, 0, "802-11-wireless.ssid:Tavrin-AP\n802-11-wireless-security.psk:\n")});
    EXPECT_EQ(api().reveal_hotspot_password(), Json({{"ok", false}, {"error", text_::NM_NO_HOTSPOT_PASSWORD}}));
}

const DeviceText WLAN1_HOTSPOT_137{"wlan1", "wifi", 100, "Hotspot", "u-hs", {"192.168.137.1/24"}, ""};
const Args READDRESS{"connection", "modify", "uuid", "u-hs", "ipv4.method", "shared", "ipv4.addresses",
                     "192.168.137.1/24"};
const Args BRING_UP_AGAIN{"-w", "30", "connection", "up", "uuid", "u-hs"};

// The hotspot starts on the spare card and ends up at Windows' address, 192.168.137.1/24: a
// connection NetworkManager made at its usual 10.42.0.1 gets the address and comes up again; a
// saved one that has it already is left alone.
struct HotspotStartCase {
    const char* label;
    DeviceText came_up_as;
    bool readdressed;
};

std::ostream& operator<<(std::ostream& out, const HotspotStartCase& c) { return out << c.label; }

class NmcliHotspotStartTest : public FakeNetworkManager, public ::testing::WithParamInterface<HotspotStartCase> {};

TEST_P(NmcliHotspotStartTest, StartsOnTheSpareCardAtWindowsAddress) {
    tools.rules({connectivity_rule(), devices_rule({ETH0_INTERNET, WLAN1_SPARE}, true),
                 saved_hotspot_rule("Tavrin-AP"),
                 nmcli_rule({"hotspot"}, 0, "Device 'wlan1' successfully activated.\n"),
                 devices_rule({ETH0_INTERNET, GetParam().came_up_as}, true), nmcli_rule({"modify"}, 0, ""),
                 nmcli_rule({"up"}, 0, "Connection successfully activated.\n"),
                 devices_rule({ETH0_INTERNET, WLAN1_HOTSPOT_137}), mode_rule("u-hs", "Tavrin-AP", "ap")});

    const Json operation = {{"success", true}, {"status", "Success"}, {"error", nullptr}, {"state", "On"},
                            {"ssid", "Tavrin-AP"}, {"clients", 0}, {"maxClients", 0}};
    Json network = status(true, "ethernet", "Wired 1", "eth0", "10.0.0.5", "InternetAccess", true, "On", "Tavrin-AP");
    network.erase("ok");
    EXPECT_EQ(api().set_mobile_hotspot(true), Json({{"ok", true}, {"operation", operation}, {"network", network}}));
    const auto calls = nmcli_calls();
    const auto start = std::find(calls.begin(), calls.end(),
                                 Args{"-w", "30", "device", "wifi", "hotspot", "ifname", "wlan1", "con-name", "Hotspot"});
    ASSERT_NE(start, calls.end());
    const auto modify = std::find(calls.begin(), calls.end(), READDRESS);
    const auto up = std::find(calls.begin(), calls.end(), BRING_UP_AGAIN);
    if (GetParam().readdressed) {
        ASSERT_NE(modify, calls.end());
        EXPECT_TRUE(start < modify && modify < up && up != calls.end());
    } else {
        EXPECT_EQ(modify, calls.end());
        EXPECT_EQ(up, calls.end());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NmcliHotspotStartTest,
    ::testing::Values(HotspotStartCase{"made at NetworkManager's address", WLAN1_HOTSPOT, true},
                      HotspotStartCase{"saved with Windows' address", WLAN1_HOTSPOT_137, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(NmcliHotspotTest, ReaddressingThatFailsIsTheSwitchsFailure) {
    tools.rules({devices_rule({ETH0_INTERNET, WLAN1_SPARE}, true), saved_hotspot_rule("Tavrin-AP"),
                 nmcli_rule({"hotspot"}, 0, ""), devices_rule({ETH0_INTERNET, WLAN1_HOTSPOT}),
                 mode_rule("u-hs", "Tavrin-AP", "ap"),
                 nmcli_rule({"modify"}, 1, "", "Error: failed to modify connection: permission denied.\n")});
    EXPECT_EQ(api().set_mobile_hotspot(true),
              Json({{"ok", false},
                    {"error", std::string(text_::HOTSPOT_FAILED) +
                                  "Error: failed to modify connection: permission denied."}}));
}

TEST_F(NmcliHotspotTest, StopsByTakingTheHotspotConnectionDown) {
    tools.rules({connectivity_rule(), devices_rule({ETH0_INTERNET, WLAN1_HOTSPOT}, true),
                 mode_rule("u-hs", "Tavrin-AP", "ap"), nmcli_rule({"down"}, 0, ""),
                 devices_rule({ETH0_INTERNET, WLAN1_SPARE}), saved_hotspot_rule("Tavrin-AP")});
    const Json answer = api().set_mobile_hotspot(false);
    EXPECT_EQ(answer["operation"]["state"], "Off");
    EXPECT_EQ(answer["network"]["hotspotState"], "Off");
    const auto calls = nmcli_calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), Args{"-w", "30", "connection", "down", "uuid", "u-hs"}), calls.end());
}

class NmcliSwitchFailureTest : public FakeNetworkManager, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(NmcliSwitchFailureTest, AnswersTheMessage) {
    tools.rules(GetParam().rules);
    const Json answer = api().set_mobile_hotspot(true);
    EXPECT_EQ(answer, Json({{"ok", false}, {"error", GetParam().message}}));
    EXPECT_EQ(answer.dump().find("pw-1234"), std::string::npos);
}

const DoubleJson SPARE_CARD = devices_rule({ETH0_INTERNET, WLAN1_SPARE});
const DoubleJson NO_SAVED_HOTSPOT = saved_hotspot_rule("", 10);

INSTANTIATE_TEST_SUITE_P(
    Cases, NmcliSwitchFailureTest,
    ::testing::Values(
        MessageCase{"no card for a hotspot", {devices_rule({WLAN0_INTERNET})}, text_::NM_NO_HOTSPOT_DEVICE},
        MessageCase{"activation fails",
                   {SPARE_CARD, NO_SAVED_HOTSPOT,
                    nmcli_rule({"hotspot"}, 4, "Hotspot password: pw-1234\n",
                               "Error: Connection activation failed: No suitable device.\n")},
                   std::string(text_::HOTSPOT_FAILED) + "Error: Connection activation failed: No suitable device."},
        MessageCase{"fails silently", {SPARE_CARD, NO_SAVED_HOTSPOT, nmcli_rule({"hotspot"}, 1, "Hotspot password: pw-1234\n")},
                   std::string(text_::HOTSPOT_FAILED) + "Failed"},
        MessageCase{"nmcli's wait runs out", {SPARE_CARD, NO_SAVED_HOTSPOT, nmcli_rule({"hotspot"}, 3, "", "Error: Timeout.")},
                   text_::HOTSPOT_TIMED_OUT}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

}  // namespace
}  // namespace vistrel
