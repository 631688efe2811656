// The Wi-Fi key and the hotspot on the Windows path, through stand-in powershell.exe and
// netsh.exe in a fake SystemRoot: every failure row, the export folder's removal, the switch's
// action and its status after the pause, and no password in the log.
#include <gtest/gtest.h>

#include "network_tools/fake_windows.hpp"
#include "network_tools/network_tool_error.hpp"
#include "network_tools/powershell.hpp"
#include "support/log_capture.hpp"

namespace vistrel {
namespace {

using testing::answer;
using testing::CONTROL_MARK;
using testing::DoubleJson;
using testing::FakeWindows;
using testing::PASSWORD_MARK;
using testing::script_answer;
using testing::status_answer;
using testing::status_object;
namespace text_ = network_text;

constexpr const char* WIFI_KEY = "w1f1-Secret-Key";
constexpr const char* HOTSPOT_KEY = "h0tsp0t-Passphrase";

std::string profile_xml(const std::string& name, const std::string& key) {
    return R"(<?xml version="1.0"?>
<WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1">
  <name>)" + name + R"(</name>
  <SSIDConfig><SSID><name>)" + name + R"(</name></SSID></SSIDConfig>
  <MSM><security><sharedKey><keyType>passPhrase</keyType><protected>false</protected><keyMaterial>)" +
           key + R"(</keyMaterial></sharedKey></security></MSM>
</WLANProfile>)";
}

DoubleJson netsh_answer(int exit_code, const DoubleJson& files = DoubleJson::object(), int sleep_ms = 0) {
    return {{"tool", "netsh.exe"}, {"exit", exit_code}, {"files", files}, {"sleep_ms", sleep_ms}};
}

Json failure(const std::string& message) { return Json{{"ok", false}, {"error", message}}; }

using WifiPasswordTest = FakeWindows;

TEST_F(WifiPasswordTest, ExportsTheTrimmedNameAsOneArgumentAndAnswersTheKey) {
    tools.rules({status_answer(status_object("wifi", "  Home Net 5G ")),
                 netsh_answer(0, {{"WLAN-Home Net 5G.xml", profile_xml("Home Net 5G", WIFI_KEY)}})});

    EXPECT_EQ(api().reveal_wifi_password(), Json({{"ok", true}, {"password", WIFI_KEY}, {"expiresSeconds", 30}}));
    const auto netsh = tools.runs_of("netsh.exe");
    ASSERT_EQ(netsh.size(), 1u);
    const auto& args = netsh[0].args;
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 4),
              (std::vector<std::string>{"wlan", "export", "profile", "name=Home Net 5G"}));
    EXPECT_EQ(args[4].rfind("folder=" + (temp() / "Vistrel-WiFi-").string(), 0), 0u) << args[4];
    EXPECT_EQ(args[5], "key=clear");
    EXPECT_TRUE(leftover_exports().empty());
}

struct WifiCase {
    const char* label;
    Json status;
    DoubleJson netsh;  // null: no netsh rule
    std::string message;
    bool netsh_runs = true;
};

std::ostream& operator<<(std::ostream& out, const WifiCase& c) { return out << c.label; }

class WifiFailureTest : public FakeWindows, public ::testing::WithParamInterface<WifiCase> {};

TEST_P(WifiFailureTest, AnswersTheRowsMessageAndLeavesNoExportFolder) {
    const WifiCase& c = GetParam();
    testing::Rules rules = {status_answer(c.status)};
    if (!c.netsh.is_null()) rules.push_back(c.netsh);
    tools.rules(rules);
    auto options = this->options();
    options.wifi_export_timeout = testing::time_out_for(rules, options.wifi_export_timeout);

    EXPECT_EQ(api(options).reveal_wifi_password(), failure(c.message));
    EXPECT_EQ(tools.runs_of("netsh.exe").size(), c.netsh_runs ? 1u : 0u);
    EXPECT_TRUE(leftover_exports().empty());
}

const std::string LONG_NAME(65, 'n');

INSTANTIATE_TEST_SUITE_P(
    Rows, WifiFailureTest,
    ::testing::Values(
        WifiCase{"wired", status_object("ethernet"), nullptr, text_::NOT_ON_WIFI, false},
        WifiCase{"not connected", status_object("none", ""), nullptr, text_::NOT_ON_WIFI, false},
        WifiCase{"empty name", status_object("wifi", "   "), nullptr, text_::NO_WIFI_NAME, false},
        WifiCase{"name of 65 characters", status_object("wifi", LONG_NAME), nullptr, text_::NO_WIFI_NAME, false},
        WifiCase{"netsh fails", status_object(), netsh_answer(1), text_::WIFI_KEY_REFUSED},
        WifiCase{"netsh time-out after writing", status_object(),
                 netsh_answer(0, {{"p.xml", profile_xml("Home Net", WIFI_KEY)}}, 30'000), text_::WIFI_CONFIG_UNREADABLE},
        WifiCase{"enterprise profile", status_object(),
                 netsh_answer(0, {{"p.xml", "<WLANProfile><name>Home Net</name><MSM><security><OneX/></security></MSM>"
                                            "</WLANProfile>"}}),
                 text_::WIFI_KEY_MISSING},
        WifiCase{"name differs in case", status_object(), netsh_answer(0, {{"p.xml", profile_xml("home net", WIFI_KEY)}}),
                 text_::WIFI_KEY_MISSING},
        WifiCase{"unparsable export", status_object(), netsh_answer(0, {{"p.xml", "<WLANProfile><name>Home Net"}}),
                 text_::WIFI_KEY_MISSING}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(WifiPasswordTest, NetshThatCannotBeStartedCannotReadTheConfiguration) {
    std::filesystem::remove(system32() / "netsh.exe");
    tools.rules({status_answer(status_object())});
    EXPECT_EQ(api().reveal_wifi_password(), failure(text_::WIFI_CONFIG_UNREADABLE));
    EXPECT_TRUE(leftover_exports().empty());
}

TEST_F(WifiPasswordTest, StatusFailureIsTheAnswer) {
    tools.rules({script_answer(testing::STATUS_MARK, 1, "", "Windows Runtime unavailable")});
    EXPECT_EQ(api().reveal_wifi_password(), failure("Windows Runtime unavailable"));
    EXPECT_TRUE(tools.runs_of("netsh.exe").empty());
}

using HotspotPasswordTest = FakeWindows;

struct HotspotKeyCase {
    const char* label;
    int exit_code;
    std::string out;
    std::string err;
    Json answer;
};

std::ostream& operator<<(std::ostream& out, const HotspotKeyCase& c) { return out << c.label; }

class HotspotKeyTest : public FakeWindows, public ::testing::WithParamInterface<HotspotKeyCase> {};

TEST_P(HotspotKeyTest, Answers) {
    const HotspotKeyCase& c = GetParam();
    tools.rules({script_answer(PASSWORD_MARK, c.exit_code, c.out, c.err)});
    EXPECT_EQ(api().reveal_hotspot_password(), c.answer);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotspotKeyTest,
    ::testing::Values(
        HotspotKeyCase{"credentials", 0, R"({"ssid":"Tavrin-AP","password":"pass-1234"})", "",
                       {{"ok", true}, {"ssid", "Tavrin-AP"}, {"password", "pass-1234"}, {"expiresSeconds", 30}}},
        HotspotKeyCase{"no name", 0, R"({"ssid":null,"password":"pass-1234"})", "",
                       {{"ok", true}, {"ssid", ""}, {"password", "pass-1234"}, {"expiresSeconds", 30}}},
        HotspotKeyCase{"empty passphrase", 0, R"({"ssid":"Tavrin-AP","password":""})", "",
                       failure(text_::NO_HOTSPOT_PASSWORD)},
        HotspotKeyCase{"null passphrase", 0, R"({"ssid":"Tavrin-AP","password":null})", "",
                       failure(text_::NO_HOTSPOT_PASSWORD)},
        HotspotKeyCase{"no passphrase member", 0, R"({"ssid":"Tavrin-AP"})", "", failure(text_::NO_HOTSPOT_PASSWORD)},
        HotspotKeyCase{"nothing to share", 1, "", std::string("At line:3\r\n") + text_::NOTHING_TO_SHARE + "\r\n",
                       failure(text_::NOTHING_TO_SHARE)},
        // A failing run's standard output may hold the passphrase: it never becomes the message.
        HotspotKeyCase{"failure after the answer", 1, R"({"ssid":"Tavrin-AP","password":"pass-1234"})", "",
                       failure(text_::SERVICE_ERROR)}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

using HotspotSwitchTest = FakeWindows;

Json operation(bool success, const std::string& status, const Json& error, const std::string& state) {
    return Json{{"success", success}, {"status", status}, {"error", error}, {"state", state},
                {"ssid", "Tavrin-AP"},  {"clients", 0},     {"maxClients", 8}};
}

TEST_F(HotspotSwitchTest, TellsTheScriptTheActionAndAnswersTheStatusTakenAfterTheSwitch) {
    for (const bool enabled : {true, false}) {
        Json after = status_object("ethernet");
        after["hotspotState"] = enabled ? "On" : "Off";
        const Json result = operation(true, "Success", nullptr, enabled ? "InTransition" : "Off");
        tools.rules({script_answer(CONTROL_MARK, 0, result.dump()), status_answer(after)});

        EXPECT_EQ(api().set_mobile_hotspot(enabled), Json({{"ok", true}, {"operation", result}, {"network", after}}));
    }
    const auto runs = tools.runs();
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].env[HOTSPOT_ACTION_VARIABLE], "start");
    EXPECT_EQ(runs[0].args.back(), HOTSPOT_CONTROL_SCRIPT);
    EXPECT_EQ(runs[1].args.back(), NETWORK_STATUS_SCRIPT) << "the status is read after the switch";
    EXPECT_EQ(runs[2].env[HOTSPOT_ACTION_VARIABLE], "stop");
    EXPECT_FALSE(runs[1].env.contains(HOTSPOT_ACTION_VARIABLE));
}

struct SwitchCase {
    const char* label;
    DoubleJson control;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const SwitchCase& c) { return out << c.label; }

class HotspotSwitchFailureTest : public FakeWindows, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(HotspotSwitchFailureTest, AnswersTheRowsMessage) {
    const testing::Rules rules = {GetParam().control, status_answer(status_object())};
    tools.rules(rules);
    auto options = this->options();
    options.hotspot_switch_timeout = testing::time_out_for(rules, options.hotspot_switch_timeout);
    EXPECT_EQ(api(options).set_mobile_hotspot(true), failure(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HotspotSwitchFailureTest,
    ::testing::Values(
        SwitchCase{"Windows' error message", script_answer(CONTROL_MARK, 0, operation(false, "OperationInProgress",
                                                                                      "Radio is off", "Off").dump()),
                   std::string(text_::HOTSPOT_FAILED) + "Radio is off"},
        SwitchCase{"status name when no message",
                   script_answer(CONTROL_MARK, 0, operation(false, "WiFiDeviceOff", "", "Off").dump()),
                   std::string(text_::HOTSPOT_FAILED) + "WiFiDeviceOff"},
        SwitchCase{"neither", script_answer(CONTROL_MARK, 0, operation(false, "", nullptr, "Off").dump()),
                   std::string(text_::HOTSPOT_FAILED) + text_::UNKNOWN_ERROR},
        SwitchCase{"script's own time-out", script_answer(CONTROL_MARK, 1, "", text_::HOTSPOT_TIMED_OUT),
                   text_::HOTSPOT_TIMED_OUT},
        SwitchCase{"nothing to share", script_answer(CONTROL_MARK, 1, "", text_::NOTHING_TO_SHARE),
                   text_::NOTHING_TO_SHARE},
        SwitchCase{"PowerShell hangs",
                   DoubleJson{{"tool", "powershell.exe"}, {"contain", {CONTROL_MARK}}, {"sleep_ms", 30'000}},
                   text_::SERVICE_UNAVAILABLE}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST_F(HotspotSwitchTest, StatusFailureAfterASuccessfulSwitchIsTheAnswer) {
    tools.rules({script_answer(CONTROL_MARK, 0, operation(true, "Success", nullptr, "On").dump()),
                 script_answer(testing::STATUS_MARK, 0, "[]")});
    EXPECT_EQ(api().set_mobile_hotspot(true), failure(text_::INVALID_RESULT));
}

TEST_F(FakeWindows, RevealedPasswordsNeverReachTheLog) {
    testing::LogCapture log;
    tools.rules({status_answer(status_object()),
                 netsh_answer(0, {{"p.xml", profile_xml("Home Net", WIFI_KEY)}}),
                 script_answer(PASSWORD_MARK, 0, Json{{"ssid", "Tavrin-AP"}, {"password", HOTSPOT_KEY}}.dump())});
    ASSERT_EQ(api().reveal_wifi_password()["password"], WIFI_KEY);
    ASSERT_EQ(api().reveal_hotspot_password()["password"], HOTSPOT_KEY);

    // And on the failure paths that had the secret in hand.
    tools.rules({script_answer(PASSWORD_MARK, 1, Json{{"password", HOTSPOT_KEY}}.dump()),
                 status_answer(status_object()), netsh_answer(0, {{"p.xml", profile_xml("HOME NET", WIFI_KEY)}})});
    EXPECT_EQ(api().reveal_hotspot_password()["ok"], false);
    EXPECT_EQ(api().reveal_wifi_password()["ok"], false);

    const std::string logged = log.text();
    EXPECT_EQ(logged.find(WIFI_KEY), std::string::npos) << logged;
    EXPECT_EQ(logged.find(HOTSPOT_KEY), std::string::npos) << logged;
    EXPECT_TRUE(leftover_exports().empty());
}

}  // namespace
}  // namespace vistrel
