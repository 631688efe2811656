// The page's host methods: answers with empty handles, settings and approval through their
// handles, and the environment self-check (report rules, the netsh probe in a fake SystemRoot).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/handles.hpp"
#include "core/settings_store.hpp"
#include "player/player_hub.hpp"
#include "app/self_check.hpp"
#include "app/window_api.hpp"
#include "session/connection_approval.hpp"
#include "tray/tray_manager.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

using testing::EnvGuard;
using testing::TempDir;

// The handles the application would own; each test publishes the components it needs.
class WindowApiTest : public ::testing::Test {
protected:
    AppHandles handles;
    WindowApi api{handles, nullptr, {}};
    testing::LogCapture log;
};

TEST_F(WindowApiTest, EmptyHandlesGiveTheDocumentedAnswers) {
    const Json settings = api.dispatch("get_settings", Json::array());
    EXPECT_EQ(settings["quality"], "auto");
    EXPECT_EQ(settings["receiverName"].get<std::string>().rfind("Tavrin - ", 0), 0u);
    EXPECT_EQ(settings["minimizeToTray"], true);
    EXPECT_EQ(settings["startWithWindows"], false);
    EXPECT_EQ(settings["notificationSound"], true);
    EXPECT_FALSE(settings["profiles"].empty());
    EXPECT_EQ(settings["profiles"][0]["key"], "auto");

    EXPECT_EQ(api.dispatch("respond_connection", Json::array({"token", true})).dump(), R"({"ok":false})");
    EXPECT_EQ(api.dispatch("disconnect_current", Json::array()).dump(), R"({"ok":false})");
    EXPECT_EQ(api.dispatch("set_quality", Json::array({"ultra"})).dump(), R"({"ok":false,"error":"接收服务尚未准备好"})");
    EXPECT_EQ(api.dispatch("set_quality", Json::array({"8k"})).dump(), R"({"ok":false,"error":"未知画质"})");
    EXPECT_EQ(api.dispatch("set_tray_preferences", Json::array({true, false, true})).dump(),
              R"({"ok":false,"error":"设置服务尚未准备好"})");
    EXPECT_TRUE(api.dispatch("toggle_fullscreen", Json::array()).is_null());
    EXPECT_TRUE(api.dispatch("close_app", Json::array()).is_null());
    EXPECT_THROW(api.dispatch("no_such_method", Json::array()), std::runtime_error);
}

TEST_F(WindowApiTest, SettingsComeFromTheStoreAndPreferencesAreSaved) {
    TempDir dir;
    EnvGuard home("XDG_CONFIG_HOME", (dir / "config").string());
    SettingsStore settings(dir / "settings.json");
    settings.set_quality("smooth");
    handles.settings.publish(&settings);

    EXPECT_EQ(api.dispatch("get_settings", Json::array())["quality"], "smooth");
    // Switched off, so no logon entry is written; arguments are taken for their truth.
    EXPECT_EQ(api.dispatch("set_tray_preferences", Json::array({0, "", "yes"})).dump(), R"({"ok":true})");
    const SettingsStore reloaded(dir / "settings.json");
    EXPECT_FALSE(reloaded.minimize_to_tray());
    EXPECT_FALSE(reloaded.start_with_windows());
    EXPECT_TRUE(reloaded.notification_sound());
}

// The tray's menu as the facility last built it.
class MenuRecorder final : public platform::TrayIcon {
public:
    MenuRecorder(platform::TrayIconOptions options, std::vector<platform::TrayMenuItem>& menu)
        : _builder(std::move(options.menu)), _menu(menu) {}
    void show() override { _menu = _builder(); }
    void remove() override {}
    void refresh_menu() override { _menu = _builder(); }
    void notify(const std::string&, const std::string&) override {}
    void beep() override {}

private:
    platform::TrayMenuBuilder _builder;
    std::vector<platform::TrayMenuItem>& _menu;
};

bool startup_checked(const std::vector<platform::TrayMenuItem>& menu) {
    for (const auto& item : menu)
        if (item.label == MENU_STARTUP) return item.checked.value_or(false);
    ADD_FAILURE() << "no start-at-logon item";
    return false;
}

TEST_F(WindowApiTest, SavedPreferencesRefreshTheTrayMenu) {
    TempDir dir;
    EnvGuard home("XDG_CONFIG_HOME", (dir / "config").string());
    std::ofstream(dir / "icon.ico", std::ios::binary) << "icon";
    SettingsStore settings(dir / "settings.json");
    PlayerHub hub;
    ConnectionApprovalManager approval(hub);
    std::vector<platform::TrayMenuItem> menu;
    Handle<platform::WindowHost> no_window;
    Event exit_requested;
    TrayManager tray(
        settings, hub, approval, {}, no_window, exit_requested,
        [&menu](platform::TrayIconOptions options) { return std::make_unique<MenuRecorder>(std::move(options), menu); },
        dir / "icon.ico");
    tray.start();
    handles.settings.publish(&settings);
    handles.tray.publish(&tray);
    ASSERT_FALSE(startup_checked(menu));

    EXPECT_EQ(api.dispatch("set_tray_preferences", Json::array({true, true, true})).dump(), R"({"ok":true})");
    EXPECT_TRUE(startup_checked(menu));
    EXPECT_EQ(api.dispatch("set_tray_preferences", Json::array({true, false, true})).dump(), R"({"ok":true})");
    EXPECT_FALSE(startup_checked(menu));
    tray.stop();
}

TEST_F(WindowApiTest, AnswerToAnApprovalThatIsNotWaitingIsRefused) {
    PlayerHub hub(0);
    ConnectionApprovalManager approval(hub);
    handles.approval.publish(&approval);
    EXPECT_EQ(api.dispatch("respond_connection", Json::array({"stale-token", true})).dump(), R"({"ok":false})");
    approval.shutdown();
}

// --- self-check report ---

SelfCheckFacts healthy_facts() {
    SelfCheckFacts facts;
    facts.receiver = SelfCheckFacts::Receiver{{"192.168.1.20", "10.0.0.5"}, true, true, true, 45880, 45879, "Tavrin - 会议室"};
    facts.airplay = SelfCheckFacts::AirPlay{true, true};
    facts.missing_firewall_rules = std::vector<std::string>{};
    facts.video_decoder = true;
    return facts;
}

std::string statuses(const Json& report) {
    std::string text;
    for (const Json& item : report["items"]) text += item["key"].get<std::string>() + "=" + item["status"].get<std::string>() + " ";
    return text;
}

const Json& item_of(const Json& report, const std::string& key) {
    for (const Json& item : report["items"])
        if (item["key"] == key) return item;
    throw std::out_of_range(key);
}

TEST_F(WindowApiTest, HealthyMachineIsOkWithEveryDetail) {
    const Json report = self_check_report(healthy_facts());
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["overall"], "ok");
    EXPECT_EQ(statuses(report), "network=ok android=ok mdns=ok airplay=ok firewall=ok decoder=ok session=ok ");
    EXPECT_EQ(item_of(report, "network")["detail"], "192.168.1.20、10.0.0.5");
    EXPECT_EQ(item_of(report, "android")["detail"], "TCP 45880 与 UDP 45879 正常");
    EXPECT_EQ(item_of(report, "mdns")["detail"], "mDNS 已广播“Tavrin - 会议室”");
    EXPECT_EQ(item_of(report, "airplay")["label"], "Apple AirPlay");
    EXPECT_EQ(item_of(report, "firewall")["detail"], "5 条局域网投屏规则完整");
    EXPECT_EQ(item_of(report, "session")["detail"], "当前没有设备占用");
    EXPECT_EQ(report["items"][0].dump().find(R"({"key":"network","label":"局域网连接","status":"ok")"), 0u);
    EXPECT_TRUE(log.contains("Self-check completed overall=ok items=network:ok,android:ok,mdns:ok,airplay:ok,"
                             "firewall:ok,decoder:ok,session:ok"));
}

TEST_F(WindowApiTest, EachFaultGivesItsItemAndVerdict) {
    struct Case {
        const char* name;
        void (*change)(SelfCheckFacts&);
        const char* key;
        const char* status;
        const char* detail;
        const char* overall;
    };
    const Case cases[] = {
        {"no address", [](SelfCheckFacts& f) { f.receiver->addresses.clear(); f.receiver->announced = false; },
         "network", "error", "未发现有效 Wi-Fi、网线或电脑热点", "error"},
        {"no address: mdns only warns", [](SelfCheckFacts& f) { f.receiver->addresses.clear(); f.receiver->announced = false; },
         "mdns", "warning", "当前没有有效的 mDNS 广播", "error"},
        {"address but no announcement", [](SelfCheckFacts& f) { f.receiver->announced = false; },
         "mdns", "error", "当前没有有效的 mDNS 广播", "error"},
        {"session port not bound", [](SelfCheckFacts& f) { f.receiver->video_ready = false; },
         "android", "error", "Android 接收端口尚未正常监听", "error"},
        {"discovery port not bound", [](SelfCheckFacts& f) { f.receiver->discovery_ready = false; },
         "android", "error", "Android 接收端口尚未正常监听", "error"},
        {"runtime but no server yet", [](SelfCheckFacts& f) { f.airplay->running = false; },
         "airplay", "warning", "运行库完整，等待有效网络后启动", "warning"},
        {"runtime incomplete", [](SelfCheckFacts& f) { f.airplay->runtime_present = false; },
         "airplay", "warning", "内置 AirPlay 运行库不完整", "warning"},
        {"no AirPlay handle", [](SelfCheckFacts& f) { f.airplay.reset(); },
         "airplay", "error", "AirPlay 模块尚未初始化", "error"},
        {"two rules missing", [](SelfCheckFacts& f) { f.missing_firewall_rules = {{"Vistrel Receiver TCP", "Vistrel mDNS UDP"}}; },
         "firewall", "warning", "缺少规则：Vistrel Receiver TCP、Vistrel mDNS UDP", "warning"},
        {"display owned by AirPlay", [](SelfCheckFacts& f) { f.display_owner = "airplay"; },
         "session", "ok", "当前由 AirPlay 占用", "ok"},
        {"display owned by Android", [](SelfCheckFacts& f) { f.display_owner = "android"; },
         "session", "ok", "当前由 Android 占用", "ok"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SelfCheckFacts facts = healthy_facts();
        c.change(facts);
        const Json report = self_check_report(facts);
        EXPECT_EQ(item_of(report, c.key)["status"], c.status);
        EXPECT_EQ(item_of(report, c.key)["detail"], c.detail);
        EXPECT_EQ(report["overall"], c.overall);
    }
}

TEST_F(WindowApiTest, WithoutReceiverTheReportHasFiveItems) {
    // Empty handles, no client argument, no managed firewall: what a call before start sees.
    const Json report = api.dispatch("run_self_check", Json::array());
    EXPECT_EQ(statuses(report), "receiver=error airplay=error firewall=ok decoder=warning session=ok ");
    EXPECT_EQ(item_of(report, "receiver")["detail"], "接收服务尚未初始化");
    EXPECT_EQ(report["overall"], "error");
    const Json with_decoder = api.dispatch("run_self_check", Json::array({{{"videoDecoder", true}, {"secureContext", true}}}));
    EXPECT_EQ(item_of(with_decoder, "decoder")["status"], "ok");
}

// --- the netsh probe ---

class NetshProbe : public ::testing::Test {
protected:
    NetshProbe() {
        fs::create_directories(root / "System32");
        fs::create_symlink(VISTREL_FAKE_TOOL, root / "System32" / "netsh.exe");
    }
    TempDir root;
    EnvGuard log{"FAKE_TOOL_LOG", (root / "calls.jsonl").string()};
};

TEST_F(NetshProbe, FoundOnlyWhenTheToolSucceedsAndNamesTheRule) {
    struct Case {
        const char* name;
        const char* exit_code;
        const char* output;
        bool found;
    } const cases[] = {
        {"listed", "0", "Rule Name: Vistrel Receiver TCP\r\nEnabled: Yes\r\n", true},
        {"other letter case", "0", "Rule Name: VISTREL receiver tcp\r\n", true},
        {"invalid bytes around it", "0", "\xff\xfe vistrel receiver tcp \xc3", true},
        {"no such rule", "1", "No rules match the specified criteria.\r\n", false},
        {"exit 0 without the name", "0", "Ok.\r\n", false},
        {"name but failing", "1", "Vistrel Receiver TCP\r\n", false},
    };
    const FirewallRuleProbe probe = netsh_rule_probe(WindowsTools(root.path()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EnvGuard exit_code("FAKE_TOOL_EXIT", c.exit_code);
        EnvGuard output("FAKE_TOOL_STDERR", c.output);  // merged with standard output
        EXPECT_EQ(probe("Vistrel Receiver TCP"), c.found);
    }
    std::ifstream calls(root / "calls.jsonl");
    std::string first;
    std::getline(calls, first);
    EXPECT_EQ(Json::parse(first)["args"].dump(), R"(["advfirewall","firewall","show","rule","name=Vistrel Receiver TCP","profile=domain"])");
}

TEST_F(NetshProbe, MissingToolCountsEveryRuleMissingInTableOrder) {
    fs::remove(root / "System32" / "netsh.exe");
    EXPECT_EQ(missing_firewall_rules(netsh_rule_probe(WindowsTools(root.path()))),
              (std::vector<std::string>{"Vistrel Receiver TCP", "Vistrel Discovery UDP", "Vistrel mDNS UDP",
                                        "Vistrel AirPlay TCP", "Vistrel AirPlay UDP"}));
    const auto only_udp = [](std::string_view name) { return name.find("UDP") != std::string_view::npos; };
    EXPECT_EQ(missing_firewall_rules(only_udp), (std::vector<std::string>{"Vistrel Receiver TCP", "Vistrel AirPlay TCP"}));
}

}  // namespace
}  // namespace vistrel
