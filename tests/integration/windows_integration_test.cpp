// Firewall rules and start at logon through stand-in netsh.exe / schtasks.exe in a fake
// SystemRoot (on Linux and, built for Windows, under Wine, where Wine's own tools accept anything);
// the XDG autostart entry; the taskbar flash through the window handle.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/windows_integration.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "platform/process.hpp"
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

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// UTF-16 LE (after its byte-order mark) as UTF-8, for the recorded task XML.
std::string utf8_of_utf16_file(const std::string& bytes) {
    if (bytes.size() < 2 || bytes.substr(0, 2) != "\xFF\xFE") return "no UTF-16 LE byte-order mark";
    std::u16string units;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
        units += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8);
    return path_to_utf8(fs::path(units));
}

// The program's path as a Windows user might have it: Chinese, spaces and an ampersand.
const char* const PROGRAM = "C:\\Program Files\\会议 & 教室\\vistrel-receiver.exe";

// The stand-in tool's own path, as a Windows program can start it.
fs::path fake_tool() {
    const std::string built = VISTREL_FAKE_TOOL;
#ifdef _WIN32
    if (built.starts_with('/')) return fs::path("Z:" + built).make_preferred();  // Wine's view of the host
#endif
    return built;
}

// A temp folder standing in for SystemRoot, with System32/netsh.exe and schtasks.exe answering
// as the FAKE_TOOL_* variables say and recording each run.
class FakeSystemRoot : public ::testing::Test {
protected:
    FakeSystemRoot() {
        fs::create_directories(_root / "System32");
        for (const char* tool : {"netsh.exe", "schtasks.exe"}) {
#ifdef _WIN32
            fs::copy_file(fake_tool(), _root / "System32" / tool);
#else
            fs::create_symlink(fake_tool(), _root / "System32" / tool);
#endif
        }
    }

    WindowsIntegration integration() {
        WindowsIntegration::Rights rights;
        rights.elevated = [this] { return elevated; };
        rights.user_id = [] { return std::string("S-1-5-21-1-2-3-1001"); };
        if (!real_consent_prompt) {
            rights.run_with_consent = [this](const fs::path& program, const Args& args) -> std::optional<int> {
                consent_asked.push_back({path_to_utf8(program.filename()), args});
                if (!consent_given) return std::nullopt;
                return platform::run_tool(program, args).exit_code;
            };
        }
        return WindowsIntegration(WindowsTools(_root.path()), [this] {
            ++run_value_removals;
            if (run_value_error) throw OsError(std::make_error_code(std::errc::permission_denied), "Run key");
        }, rights);
    }

    std::vector<nlohmann::json> entries() const {
        std::vector<nlohmann::json> entries;
        for (const auto& line : testing::whole_lines(_root / "calls.jsonl")) entries.push_back(nlohmann::json::parse(line));
        return entries;
    }

    std::vector<ToolCall> calls() const {
        std::vector<ToolCall> calls;
        for (const auto& entry : entries()) calls.push_back({entry["tool"].get<std::string>(), entry["args"].get<Args>()});
        return calls;
    }

    void remove_tool(const char* tool) { fs::remove(_root / "System32" / tool); }

    testing::LogCapture log;
    int run_value_removals = 0;
    bool run_value_error = false;
    bool elevated = true;
    bool consent_given = true;
    bool real_consent_prompt = false;  // the platform's own prompt instead of the stand-in above
    std::vector<ToolCall> consent_asked;

private:
    testing::TempDir _root;
    EnvGuard _log{"FAKE_TOOL_LOG", path_to_utf8(_root / "calls.jsonl")};
    EnvGuard _file{"FAKE_TOOL_FILE_AFTER", "/XML"};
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
             "localport=" + ports, "profile=any", "remoteip=localsubnet", "enable=yes"}};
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
#ifdef _WIN32
    std::string error_output;  // a Windows environment variable cannot carry bytes that are not text
    std::string expected;
#else
    std::string error_output = "\xff";  // not UTF-8: replaced
    std::string expected = "\xEF\xBF\xBD";
#endif
    for (int i = 0; i < 400; ++i) error_output += "错";
    EnvGuard when{"FAKE_TOOL_WHEN", "name=Vistrel mDNS UDP"};
    EnvGuard when_exit{"FAKE_TOOL_WHEN_EXIT", "7"};
    EnvGuard when_stdout{"FAKE_TOOL_WHEN_STDOUT", "standard output loses to error output"};
    EnvGuard when_stderr{"FAKE_TOOL_WHEN_STDERR", error_output};

    EXPECT_FALSE(integration().install_firewall_rules());
    // 300 characters in all, the replacement character counting as one.
    for (int i = expected.empty() ? 0 : 1; i < 300; ++i) expected += "错";
    const std::string text = log.text();
    // The delete of that rule fails too, unlogged: only the add's line appears.
    EXPECT_EQ(count_of(text, " ERROR "), 1u) << text;
    EXPECT_TRUE(log.contains("Firewall rule failed name=Vistrel mDNS UDP code=7 output=" + expected + "\r\n")) << text;
}

TEST_F(FirewallTest, NetshThatCannotStartIsNotCaught) {
    remove_tool("netsh.exe");
    EXPECT_THROW(integration().install_firewall_rules(), OsError);
}

// Every add would fail without administrator rights (and Wine's netsh would pretend it worked).
TEST_F(FirewallTest, WithoutAdministratorRightsNothingRunsAndOneLineSaysSo) {
    elevated = false;
    EXPECT_FALSE(integration().install_firewall_rules());
    EXPECT_TRUE(calls().empty());
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "\r\n"), 1u) << text;
    EXPECT_TRUE(log.contains(" INFO ")) << text;
    EXPECT_TRUE(log.contains("Firewall rule refresh skipped: the program runs without administrator rights\r\n")) << text;
}

const ToolCall TASK_QUERY{"schtasks.exe", {"/Query", "/TN", "Vistrel Receiver"}};
const ToolCall TASK_DELETE{"schtasks.exe", {"/Delete", "/TN", "Vistrel Receiver", "/F"}};

// The create call's arguments with the XML file's name left out (it is the program's to choose).
ToolCall without_xml_name(ToolCall call) {
    for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
        if (call.args[i] == "/XML") call.args[i + 1] = "<file>";
    return call;
}
const ToolCall TASK_CREATE{"schtasks.exe", {"/Create", "/TN", "Vistrel Receiver", "/XML", "<file>", "/F"}};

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

    EXPECT_EQ(integration().set_start_with_windows(c.enabled, path_from_utf8(PROGRAM)), c.expected);
    EXPECT_EQ(run_value_removals, 1);
    std::vector<ToolCall> made;
    for (const auto& call : calls()) made.push_back(without_xml_name(call));
    EXPECT_EQ(made, std::vector<ToolCall>{c.enabled ? TASK_CREATE : TASK_DELETE});
    EXPECT_TRUE(consent_asked.empty()) << "with administrator rights no consent is asked";
    EXPECT_FALSE(log.contains(" ERROR ")) << "an exit code is not logged";
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, StartupTaskTest,
                         ::testing::Values(StartupCase{true, "0", true}, StartupCase{true, "1", false},
                                           StartupCase{false, "0", true},
                                           StartupCase{false, "1", true},  // there was no task
                                           StartupCase{false, "2", false}));

using StartupTaskXmlTest = FakeSystemRoot;

// The task as schtasks read it: for this user, at the highest run level, with no time limit, on
// battery too, starting the program (a path with Chinese, spaces and "&") in the background; the
// file is gone afterwards.
TEST_F(StartupTaskXmlTest, TheTaskIsMadeFromXmlThatLiftsTheSchedulersDefaults) {
    ASSERT_TRUE(integration().set_start_with_windows(true, path_from_utf8(PROGRAM)));
    const auto recorded = entries();
    ASSERT_EQ(recorded.size(), 1u);
    ASSERT_TRUE(recorded[0].contains("file")) << "schtasks found no XML file";
    const std::string xml = utf8_of_utf16_file(from_hex(recorded[0]["file"].get<std::string>()));
    for (const std::string part :
         {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
          "<LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n      <UserId>S-1-5-21-1-2-3-1001</UserId>",
          "<UserId>S-1-5-21-1-2-3-1001</UserId>\r\n      <LogonType>InteractiveToken</LogonType>\r\n"
          "      <RunLevel>HighestAvailable</RunLevel>",
          "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
          "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>", "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
          "<Command>C:\\Program Files\\会议 &amp; 教室\\vistrel-receiver.exe</Command>",
          "<Arguments>--background</Arguments>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin:\n" << xml;
    const Args args = recorded[0]["args"].get<Args>();
    EXPECT_FALSE(fs::exists(path_from_utf8(args.at(4)))) << "the task file outlived the call";
}

struct ConsentCase {
    const char* label;
    bool enabled;
    const char* query_exit;  // 0: the task exists
    bool asks;
};

void PrintTo(const ConsentCase& c, std::ostream* out) { *out << c.label; }

class StartupWithoutRightsTest : public FakeSystemRoot, public ::testing::WithParamInterface<ConsentCase> {};

// Without administrator rights: a task that already matches is left alone without a prompt;
// otherwise the change runs only after the user's consent, and a refusal is reported as such.
TEST_P(StartupWithoutRightsTest, AsksForConsentOnlyForARealChange) {
    const ConsentCase& c = GetParam();
    elevated = false;
    EnvGuard when{"FAKE_TOOL_WHEN", "/Query"};
    EnvGuard when_exit{"FAKE_TOOL_WHEN_EXIT", c.query_exit};

    EXPECT_EQ(integration().change_start_with_windows(c.enabled, path_from_utf8(PROGRAM), Consent::ask),
              StartupChange::done);
    std::vector<ToolCall> made;
    for (const auto& call : calls()) made.push_back(without_xml_name(call));
    std::vector<ToolCall> expected{TASK_QUERY};
    if (c.asks) expected.push_back(c.enabled ? TASK_CREATE : TASK_DELETE);
    EXPECT_EQ(made, expected);
    ASSERT_EQ(consent_asked.size(), c.asks ? 1u : 0u);

    consent_given = false;
    consent_asked.clear();
    EXPECT_EQ(integration().change_start_with_windows(c.enabled, path_from_utf8(PROGRAM), Consent::ask),
              c.asks ? StartupChange::refused : StartupChange::done);
    consent_asked.clear();
    // At start the program never prompts: a change that needs rights is left undone.
    EXPECT_EQ(integration().change_start_with_windows(c.enabled, path_from_utf8(PROGRAM), Consent::never),
              c.asks ? StartupChange::failed : StartupChange::done);
    EXPECT_TRUE(consent_asked.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, StartupWithoutRightsTest,
                         ::testing::Values(ConsentCase{"on_when_missing", true, "1", true},
                                           ConsentCase{"on_when_there", true, "0", false},
                                           ConsentCase{"off_when_there", false, "0", true},
                                           ConsentCase{"off_when_missing", false, "1", false}));

#ifdef _WIN32
using StartupConsentTest = FakeSystemRoot;

// The platform's consent path itself (ShellExecuteExW "runas"): Wine shows no prompt and runs the
// stand-in, which must receive the same arguments and the task file.
TEST_F(StartupConsentTest, TheSystemsConsentPathRunsSchtasksWithTheTaskFile) {
    elevated = false;
    real_consent_prompt = true;
    EnvGuard when{"FAKE_TOOL_WHEN", "/Query"};
    EnvGuard when_exit{"FAKE_TOOL_WHEN_EXIT", "1"};
    ASSERT_EQ(integration().change_start_with_windows(true, path_from_utf8(PROGRAM), Consent::ask), StartupChange::done);
    const auto recorded = entries();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(without_xml_name({recorded[1]["tool"].get<std::string>(), recorded[1]["args"].get<Args>()}), TASK_CREATE);
    EXPECT_TRUE(recorded[1].contains("file"));
}
#endif

using StartupFailureTest = FakeSystemRoot;

TEST_F(StartupFailureTest, MissingSchtasksIsLoggedWithItsCause) {
    remove_tool("schtasks.exe");
    EXPECT_FALSE(integration().set_start_with_windows(false, path_from_utf8(PROGRAM)));
    const std::string text = log.text();
    EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to update Windows startup registration\r\nOSError: "), std::string::npos) << text;
}

TEST_F(StartupFailureTest, RunKeyFailureStopsBeforeTheTask) {
    run_value_error = true;
    EXPECT_FALSE(integration().set_start_with_windows(true, path_from_utf8(PROGRAM)));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.contains("Unable to update Windows startup registration\r\n")) << log.text();
}

TEST(WindowsToolsTest, ToolsLiveInSystem32OfSystemRoot) {
    for (const char* root_text : {"/srv/windows", "D:\\视窗 系统"}) {
        EnvGuard root{"SystemRoot", root_text};
        EXPECT_EQ(WindowsTools::from_environment().system32("netsh.exe"),
                  path_from_utf8(root_text) / "System32" / "netsh.exe");
    }
    EnvGuard unset{"SystemRoot", std::nullopt};
    EXPECT_EQ(WindowsTools::from_environment().system_root(), fs::path("C:\\Windows"));
}

#ifndef _WIN32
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

#endif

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
