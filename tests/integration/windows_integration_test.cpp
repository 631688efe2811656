// Firewall rules and start at logon through stand-in netsh.exe / schtasks.exe in a fake
// SystemRoot; the XDG autostart entry; the taskbar flash through the window handle.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/windows_integration.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "platform/system.hpp"
#include "platform/window_host.hpp"
#include "support/env_guard.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

using testing::EnvGuard;
using Args = std::vector<std::string>;

struct ToolCall {
    std::string tool;
    Args args;
    bool operator==(const ToolCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ToolCall& call) {
    out << call.tool;
    for (const auto& arg : call.args) out << " [" << arg << "]";
    return out;
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

// A temp folder standing in for SystemRoot, with System32/netsh.exe and schtasks.exe answering
// as the FAKE_TOOL_* variables say and recording each run.
class FakeSystemRoot : public ::testing::Test {
protected:
    FakeSystemRoot() {
        fs::create_directories(_root / "System32");
        for (const char* tool : {"netsh.exe", "schtasks.exe"}) fs::create_symlink(VISTREL_FAKE_TOOL, _root / "System32" / tool);
    }

    WindowsIntegration integration() {
        return WindowsIntegration(WindowsTools(_root.path()), [this] {
            ++run_value_removals;
            if (run_value_error) throw OsError(std::make_error_code(std::errc::permission_denied), "Run key");
        });
    }

    std::vector<ToolCall> calls() const {
        std::vector<ToolCall> calls;
        for (const auto& line : testing::whole_lines(_root / "calls.jsonl")) {
            const auto entry = nlohmann::json::parse(line);
            calls.push_back({entry["tool"].get<std::string>(), entry["args"].get<Args>()});
        }
        return calls;
    }

    void remove_tool(const char* tool) { fs::remove(_root / "System32" / tool); }

    testing::LogCapture log;
    int run_value_removals = 0;
    bool run_value_error = false;

private:
    testing::TempDir _root;
    EnvGuard _log{"FAKE_TOOL_LOG", (_root / "calls.jsonl").string()};
    EnvGuard _exit{"FAKE_TOOL_EXIT", std::nullopt};
    EnvGuard _stdout{"FAKE_TOOL_STDOUT", std::nullopt};
    EnvGuard _stderr{"FAKE_TOOL_STDERR", std::nullopt};
    EnvGuard _when{"FAKE_TOOL_WHEN", std::nullopt};
    EnvGuard _when_exit{"FAKE_TOOL_WHEN_EXIT", std::nullopt};
    EnvGuard _when_stdout{"FAKE_TOOL_WHEN_STDOUT", std::nullopt};
    EnvGuard _when_stderr{"FAKE_TOOL_WHEN_STDERR", std::nullopt};
};

using FirewallTest = FakeSystemRoot;

ToolCall netsh_delete(const std::string& name) {
    return {"netsh.exe", {"advfirewall", "firewall", "delete", "rule", "name=" + name}};
}

ToolCall netsh_add(const std::string& name, const std::string& protocol, const std::string& ports) {
    return {"netsh.exe",
            {"advfirewall", "firewall", "add", "rule", "name=" + name, "dir=in", "action=allow", "protocol=" + protocol,
             "localport=" + ports, "profile=private,public", "remoteip=localsubnet", "enable=yes"}};
}

TEST_F(FirewallTest, ReplacesEveryRuleInOrder) {
    EXPECT_TRUE(integration().install_firewall_rules());
    const std::vector<ToolCall> expected{
        netsh_delete("Vistrel Receiver TCP"),  netsh_add("Vistrel Receiver TCP", "TCP", "45880"),
        netsh_delete("Vistrel Discovery UDP"), netsh_add("Vistrel Discovery UDP", "UDP", "45879"),
        netsh_delete("Vistrel mDNS UDP"),      netsh_add("Vistrel mDNS UDP", "UDP", "5353"),
        netsh_delete("Vistrel AirPlay TCP"),   netsh_add("Vistrel AirPlay TCP", "TCP", "47000-47002"),
        netsh_delete("Vistrel AirPlay UDP"),   netsh_add("Vistrel AirPlay UDP", "UDP", "47000-47002"),
    };
    EXPECT_EQ(calls(), expected);
    EXPECT_TRUE(log.contains("Firewall rule refresh success=True\r\n")) << log.text();
    EXPECT_FALSE(log.contains(" ERROR ")) << log.text();
}

TEST_F(FirewallTest, EveryAddFailingLogsFiveErrorsAndGoesOn) {
    // Without elevation: deletes fail (ignored), adds fail with their text on standard output.
    EnvGuard exit{"FAKE_TOOL_EXIT", "1"};
    EnvGuard when{"FAKE_TOOL_WHEN", "add"};
    EnvGuard when_exit{"FAKE_TOOL_WHEN_EXIT", "1"};
    EnvGuard when_stdout{"FAKE_TOOL_WHEN_STDOUT", "请求的操作需要提升。"};

    EXPECT_FALSE(integration().install_firewall_rules());
    EXPECT_EQ(calls().size(), 10u);
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, " ERROR "), 5u) << text;
    for (const auto& rule : FIREWALL_RULES) {
        const std::string line = "Firewall rule failed name=" + std::string(rule.name) + " code=1 output=请求的操作需要提升。\r\n";
        EXPECT_EQ(count_of(text, line), 1u) << line;
    }
    EXPECT_TRUE(log.contains("Firewall rule refresh success=False\r\n")) << text;
}

TEST_F(FirewallTest, LogsTheFirst300CharactersOfTheErrorOutputDecoded) {
    std::string error_output = "\xff";  // not UTF-8: replaced
    for (int i = 0; i < 400; ++i) error_output += "错";
    EnvGuard when{"FAKE_TOOL_WHEN", "name=Vistrel mDNS UDP"};
    EnvGuard when_exit{"FAKE_TOOL_WHEN_EXIT", "7"};
    EnvGuard when_stdout{"FAKE_TOOL_WHEN_STDOUT", "standard output loses to error output"};
    EnvGuard when_stderr{"FAKE_TOOL_WHEN_STDERR", error_output};

    EXPECT_FALSE(integration().install_firewall_rules());
    std::string expected = "\xEF\xBF\xBD";
    for (int i = 0; i < 299; ++i) expected += "错";
    const std::string text = log.text();
    // The delete of that rule fails too, unlogged: only the add's line appears.
    EXPECT_EQ(count_of(text, " ERROR "), 1u) << text;
    EXPECT_TRUE(log.contains("Firewall rule failed name=Vistrel mDNS UDP code=7 output=" + expected + "\r\n")) << text;
}

TEST_F(FirewallTest, NetshThatCannotStartIsNotCaught) {
    remove_tool("netsh.exe");
    EXPECT_THROW(integration().install_firewall_rules(), OsError);
}

struct StartupCase {
    bool enabled;
    const char* exit_code;
    bool expected;
};

void PrintTo(const StartupCase& c, std::ostream* out) {
    *out << (c.enabled ? "create" : "delete") << " exit " << c.exit_code;
}

class StartupTaskTest : public FakeSystemRoot, public ::testing::WithParamInterface<StartupCase> {};

TEST_P(StartupTaskTest, RunsSchtasksAndJudgesItsExitCode) {
    const StartupCase& c = GetParam();
    EnvGuard exit{"FAKE_TOOL_EXIT", c.exit_code};
    const fs::path executable = "/opt/Vistrel Receiver/vistrel-receiver";

    EXPECT_EQ(integration().set_start_with_windows(c.enabled, executable), c.expected);
    EXPECT_EQ(run_value_removals, 1);
    const ToolCall expected =
        c.enabled ? ToolCall{"schtasks.exe",
                             {"/Create", "/TN", "Vistrel Receiver", "/TR",
                              "\"/opt/Vistrel Receiver/vistrel-receiver\" --background", "/SC", "ONLOGON", "/RL",
                              "HIGHEST", "/F"}}
                  : ToolCall{"schtasks.exe", {"/Delete", "/TN", "Vistrel Receiver", "/F"}};
    EXPECT_EQ(calls(), std::vector<ToolCall>{expected});
    EXPECT_FALSE(log.contains(" ERROR ")) << "an exit code is not logged";
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, StartupTaskTest,
                         ::testing::Values(StartupCase{true, "0", true}, StartupCase{true, "1", false},
                                           StartupCase{false, "0", true},
                                           StartupCase{false, "1", true},  // there was no task
                                           StartupCase{false, "2", false}));

using StartupFailureTest = FakeSystemRoot;

TEST_F(StartupFailureTest, MissingSchtasksIsLoggedWithItsCause) {
    remove_tool("schtasks.exe");
    EXPECT_FALSE(integration().set_start_with_windows(false, "/opt/vistrel"));
    const std::string text = log.text();
    EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to update Windows startup registration\r\nOSError: "), std::string::npos) << text;
}

TEST_F(StartupFailureTest, RunKeyFailureStopsBeforeTheTask) {
    run_value_error = true;
    EXPECT_FALSE(integration().set_start_with_windows(true, "/opt/vistrel"));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.contains("Unable to update Windows startup registration\r\n")) << log.text();
}

TEST(WindowsToolsTest, ToolsLiveInSystem32OfSystemRoot) {
    {
        EnvGuard root{"SystemRoot", "/srv/windows"};
        EXPECT_EQ(WindowsTools::from_environment().system32("netsh.exe"), fs::path("/srv/windows/System32/netsh.exe"));
    }
    EnvGuard unset{"SystemRoot", std::nullopt};
    EXPECT_EQ(WindowsTools::from_environment().system_root(), fs::path("C:\\Windows"));
}

struct ExecCase {
    const char* label;
    std::string argument;
    std::string written;
};

void PrintTo(const ExecCase& c, std::ostream* out) { *out << c.label; }

class DesktopExecArgumentTest : public ::testing::TestWithParam<ExecCase> {};

TEST_P(DesktopExecArgumentTest, QuotesForExecThenEscapesForTheStringValue) {
    EXPECT_EQ(desktop_exec_argument(GetParam().argument), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(Cases, DesktopExecArgumentTest,
                         ::testing::Values(ExecCase{"plain", "/usr/bin/vistrel", R"("/usr/bin/vistrel")"},
                                           ExecCase{"space", "/opt/my apps/vistrel", R"("/opt/my apps/vistrel")"},
                                           ExecCase{"quote", R"(/a"b)", R"("/a\\"b")"},
                                           ExecCase{"dollar_and_backtick", "/a$b`c", R"("/a\\$b\\`c")"},
                                           ExecCase{"backslash", R"(/a\b)", R"("/a\\\\b")"},
                                           ExecCase{"percent", "/100%/v", R"("/100%%/v")"},
                                           ExecCase{"tab", "/a\tb", R"("/a\tb")"}));

class AutostartTest : public ::testing::Test {
protected:
    fs::path entry() const { return config / "autostart" / AUTOSTART_FILE_NAME; }

    testing::LogCapture log;
    testing::TempDir config;
    EnvGuard _xdg{"XDG_CONFIG_HOME", config.path().string()};
};

TEST_F(AutostartTest, SwitchingOnWritesTheEntryAndOffRemovesIt) {
    ASSERT_TRUE(_set_start_with_windows(true));
    const std::string exe = platform::executable_path().string();
    EXPECT_EQ(read_file(entry()), "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Tavrin\n"
                                  "Exec=\"" + exe + "\" --background\n"
                                  "Terminal=false\n"
                                  "X-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(_set_start_with_windows(true)) << "a second switch-on replaces the entry";

    EXPECT_TRUE(_set_start_with_windows(false));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_TRUE(_set_start_with_windows(false)) << "no entry to remove is fine";
    EXPECT_FALSE(log.contains(" ERROR ")) << log.text();
}

TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
    EnvGuard xdg{"XDG_CONFIG_HOME", std::nullopt};
    EnvGuard home{"HOME", config.path().string()};
    ASSERT_TRUE(_set_start_with_windows(true));
    EXPECT_TRUE(fs::exists(config / ".config" / "autostart" / AUTOSTART_FILE_NAME));
}

TEST_F(AutostartTest, AFolderThatCannotBeMadeIsLoggedAndFails) {
    std::ofstream(config / "autostart") << "a file where the folder belongs";
    EXPECT_FALSE(_set_start_with_windows(true));
    EXPECT_TRUE(log.contains("Unable to update Windows startup registration\r\nOSError: ")) << log.text();
}

class FakeWindow final : public platform::WindowHost {
public:
    void show() override {}
    void hide() override {}
    void restore() override {}
    void toggle_fullscreen() override {}
    void destroy() override {}
    void request_close() override {}
    void run() override {}
    void set_urgent(bool urgent) override {
        if (fail) throw std::runtime_error("window is gone");
        if (urgent) ++urgent_calls;
    }
    bool is_visible() const override { return visible; }

    std::atomic<bool> visible{false};
    std::atomic<bool> fail{false};
    std::atomic<int> urgent_calls{0};
};

TEST(FlashTaskbarTest, FlashesOnlyAVisibleWindow) {
    FakeWindow window;

    window.visible = false;
    _flash_taskbar(&window);
    EXPECT_EQ(window.urgent_calls, 0) << "a window hidden in the tray is not flashed";

    window.visible = true;
    _flash_taskbar(&window);
    EXPECT_EQ(window.urgent_calls, 1);

    window.fail = true;
    EXPECT_NO_THROW(_flash_taskbar(&window));
    EXPECT_NO_THROW(_flash_taskbar(nullptr)) << "no window yet: nothing to flash";
}

}  // namespace
}  // namespace vistrel
