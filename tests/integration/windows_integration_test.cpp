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
#include "platform/run_key.hpp"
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

enum class Account { elevated_administrator, unelevated_administrator, standard_user };
const std::string TEST_RUN_VALUE_NAME = std::string(RUN_VALUE_NAME) + " test";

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
        rights.elevated = [this] { return account == Account::elevated_administrator; };
        rights.may_elevate = [this] { return account == Account::unelevated_administrator; };
        rights.user_id = [this] { return user_id; };
        if (!real_consent_prompt) {
            rights.run_with_consent = [this](const fs::path& program, const Args& args) -> std::optional<int> {
                consent_asked.push_back({path_to_utf8(program.filename()), args});
                if (!consent_given) return std::nullopt;
                return platform::run_tool(program, args).exit_code;
            };
        }
        WindowsIntegration::RunValue run_value;
        if (real_run_value) {
            // The registry itself, under a name of the test's: the prefix's own "Vistrel" value
            // is read by other tests' starts that may run meanwhile.
            run_value.read = [] { return platform::read_run_value(RUN_KEY, TEST_RUN_VALUE_NAME); };
            run_value.write = [](const std::string& command) {
                platform::write_run_value(RUN_KEY, TEST_RUN_VALUE_NAME, command);
            };
            run_value.remove = [] { platform::remove_run_value(RUN_KEY, TEST_RUN_VALUE_NAME); };
        } else {
            run_value.read = [this] { return run_value_text; };
            run_value.write = [this](const std::string& command) {
                if (run_value_error) throw OsError(std::make_error_code(std::errc::permission_denied), "Run key");
                run_value_text = command;
            };
            run_value.remove = [this] {
                if (run_value_error) throw OsError(std::make_error_code(std::errc::permission_denied), "Run key");
                run_value_text.reset();
            };
        }
        return WindowsIntegration(WindowsTools(_root.path()), run_value, rights);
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
    Account account = Account::elevated_administrator;
    std::string user_id = "S-1-5-21-1-2-3-1001";
    std::optional<std::string> run_value_text;  // the stand-in Run value
    bool run_value_error = false;
    bool real_run_value = false;  // the registry instead of the stand-in above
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
    account = Account::unelevated_administrator;
    EXPECT_FALSE(integration().install_firewall_rules());
    EXPECT_TRUE(calls().empty());
    const std::string text = log.text();
    EXPECT_EQ(count_of(text, "\r\n"), 1u) << text;
    EXPECT_TRUE(log.contains(" INFO ")) << text;
    EXPECT_TRUE(log.contains("Firewall rule refresh skipped: the program runs without administrator rights\r\n")) << text;
}

const std::string TASK = "Vistrel Receiver S-1-5-21-1-2-3-1001";
const std::string COMMAND = "\"C:\\Program Files\\会议 & 教室\\vistrel-receiver.exe\" --background";

ToolCall task_query(const std::string& name = TASK) { return {"schtasks.exe", {"/Query", "/TN", name, "/FO", "LIST"}}; }

// How the stand-in schtasks answers the task's query.
enum class Query {
    listed,   // exit 0, the task named in the list
    silent,   // exit 0, nothing listed: Wine's schtasks, which answers 0 to anything
    missing,  // exit 1: no such task
};

class QueryAnswer {
public:
    explicit QueryAnswer(Query query)
        : _exit("FAKE_TOOL_WHEN_EXIT", query == Query::missing ? "1" : "0"),
          _stdout("FAKE_TOOL_WHEN_STDOUT",
                  query == Query::listed ? std::optional<std::string>("\r\nFolder: \\\r\nTaskName:      \\" + TASK + "\r\n")
                                         : std::nullopt) {}

private:
    EnvGuard _when{"FAKE_TOOL_WHEN", "/Query"};
    EnvGuard _exit;
    EnvGuard _stdout;
};
ToolCall task_delete(const std::string& name = TASK) { return {"schtasks.exe", {"/Delete", "/TN", name, "/F"}}; }
// The create call's arguments with the XML file's name left out (it is the program's to choose).
ToolCall task_create(const std::string& name = TASK) {
    return {"schtasks.exe", {"/Create", "/TN", name, "/XML", "<file>", "/F"}};
}
ToolCall without_xml_name(ToolCall call) {
    for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
        if (call.args[i] == "/XML") call.args[i + 1] = "<file>";
    return call;
}

class StartupTest : public FakeSystemRoot {
protected:
    StartupChange change(bool enabled, Consent consent = Consent::ask) {
        return integration().change_start_with_windows(enabled, path_from_utf8(PROGRAM), consent);
    }
    std::vector<ToolCall> made() const {
        std::vector<ToolCall> made;
        for (const auto& call : calls()) made.push_back(without_xml_name(call));
        return made;
    }
    // The task XML that schtasks read at the `index`-th run.
    std::string task_xml(std::size_t index) const {
        const auto recorded = entries();
        if (index >= recorded.size() || !recorded[index].contains("file")) return "schtasks found no XML file";
        return utf8_of_utf16_file(from_hex(recorded[index]["file"].get<std::string>()));
    }
};

struct StartupCase {
    bool enabled;
    const char* exit_code;
    StartupChange expected;
};

void PrintTo(const StartupCase& c, std::ostream* out) {
    *out << (c.enabled ? "create" : "delete") << " exit " << c.exit_code;
}

class ElevatedStartupTest : public StartupTest, public ::testing::WithParamInterface<StartupCase> {};

// An elevated administrator: the account's task at once, no prompt; the Run value goes once the
// task is what was asked for, and stays when it is not.
TEST_P(ElevatedStartupTest, RunsSchtasksOnTheAccountsTaskAndJudgesItsExitCode) {
    const StartupCase& c = GetParam();
    EnvGuard exit{"FAKE_TOOL_EXIT", c.exit_code};
    run_value_text = COMMAND;

    EXPECT_EQ(change(c.enabled), c.expected);
    EXPECT_EQ(made(), std::vector<ToolCall>{c.enabled ? task_create() : task_delete()});
    EXPECT_EQ(run_value_text.has_value(), c.expected != StartupChange::done && c.enabled);
    EXPECT_TRUE(consent_asked.empty()) << "with administrator rights no consent is asked";
    EXPECT_FALSE(log.contains(" ERROR ")) << "an exit code is not logged";
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, ElevatedStartupTest,
                         ::testing::Values(StartupCase{true, "0", StartupChange::done},
                                           StartupCase{true, "1", StartupChange::failed},
                                           StartupCase{false, "0", StartupChange::done},
                                           StartupCase{false, "1", StartupChange::done},  // there was no task
                                           StartupCase{false, "2", StartupChange::failed}));

// The task as schtasks read it: at this account's logon, as this account with the highest run
// level, at normal priority, with no time limit, on battery too, starting the program (a path with
// Chinese, spaces and "&") in the background; the file is gone afterwards.
TEST_F(StartupTest, TheTaskIsMadeFromXmlAtNormalPriorityForThisAccount) {
    ASSERT_EQ(change(true), StartupChange::done);
    const std::string xml = task_xml(0);
    for (const std::string part :
         {"<?xml version=\"1.0\" encoding=\"UTF-16\"?>",
          "<LogonTrigger>\r\n      <Enabled>true</Enabled>\r\n      <UserId>S-1-5-21-1-2-3-1001</UserId>",
          "<Principal id=\"Author\">\r\n      <UserId>S-1-5-21-1-2-3-1001</UserId>\r\n"
          "      <LogonType>InteractiveToken</LogonType>\r\n      <RunLevel>HighestAvailable</RunLevel>",
          "<Priority>4</Priority>", "<DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>",
          "<StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>", "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
          "<Command>C:\\Program Files\\会议 &amp; 教室\\vistrel-receiver.exe</Command>",
          "<Arguments>--background</Arguments>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\nin:\n" << xml;
    EXPECT_EQ(count_of(xml, "<Priority>"), 1u) << xml;
    const Args args = entries().at(0)["args"].get<Args>();
    EXPECT_FALSE(fs::exists(path_from_utf8(args.at(4)))) << "the task file outlived the call";
}

// Two accounts of one PC: each switch names and makes only its own account's task.
TEST_F(StartupTest, EachAccountSwitchesOnlyItsOwnTask) {
    const std::string teacher = "S-1-5-21-7-8-9-1001", guest = "S-1-5-21-7-8-9-1002";
    user_id = teacher;
    ASSERT_EQ(change(true), StartupChange::done);
    user_id = guest;
    ASSERT_EQ(change(true), StartupChange::done);
    ASSERT_EQ(change(false), StartupChange::done);

    const std::string teacher_task = "Vistrel Receiver " + teacher, guest_task = "Vistrel Receiver " + guest;
    EXPECT_EQ(made(), (std::vector<ToolCall>{task_create(teacher_task), task_create(guest_task), task_delete(guest_task)}));
    EXPECT_NE(task_xml(0).find("<UserId>" + teacher + "</UserId>"), std::string::npos);
    EXPECT_NE(task_xml(1).find("<UserId>" + guest + "</UserId>"), std::string::npos);
    EXPECT_EQ(task_xml(1).find(teacher), std::string::npos);
}

TEST_F(StartupTest, AnAccountWithoutAKnownSidSwitchesNothing) {
    user_id.clear();
    EXPECT_EQ(change(true), StartupChange::failed);
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(log.contains("Unable to update Windows startup registration\r\nOSError: ")) << log.text();
}

// A standard user: the Run value alone, whatever the consent setting; no tool runs, nothing asks.
TEST_F(StartupTest, AStandardUserSwitchesTheRunValueWithoutAnyPrompt) {
    account = Account::standard_user;
    for (const Consent consent : {Consent::ask, Consent::never}) {
        EXPECT_EQ(change(true, consent), StartupChange::done);
        EXPECT_EQ(run_value_text, COMMAND);
        EXPECT_EQ(change(false, consent), StartupChange::done);
        EXPECT_FALSE(run_value_text.has_value());
        EXPECT_EQ(change(false, consent), StartupChange::done) << "no value to remove is fine";
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(consent_asked.empty());

    run_value_error = true;
    EXPECT_EQ(change(true), StartupChange::failed);
    EXPECT_TRUE(log.contains("Unable to update Windows startup registration\r\nOSError: ")) << log.text();
}

struct ConsentCase {
    const char* label;
    bool enabled;
    Query query;
    bool run_value;
    bool asks;
};

void PrintTo(const ConsentCase& c, std::ostream* out) { *out << c.label; }

class UnelevatedAdministratorTest : public StartupTest, public ::testing::WithParamInterface<ConsentCase> {};

// An administrator running unelevated: a switch that changes nothing asks nothing; otherwise the
// task changes only after the user's consent, a refusal is reported as such, and at start (never)
// nothing that needs the prompt is done.
TEST_P(UnelevatedAdministratorTest, AsksForConsentOnlyForARealChange) {
    const ConsentCase& c = GetParam();
    account = Account::unelevated_administrator;
    const QueryAnswer answer(c.query);
    if (c.run_value) run_value_text = COMMAND;

    EXPECT_EQ(change(c.enabled), StartupChange::done);
    std::vector<ToolCall> expected{task_query()};
    if (c.asks) expected.push_back(c.enabled ? task_create() : task_delete());
    EXPECT_EQ(made(), expected);
    EXPECT_EQ(consent_asked.size(), c.asks ? 1u : 0u);
    if (!c.enabled) {
        EXPECT_FALSE(run_value_text.has_value()) << "switched off, no Run value stays";
    }

    consent_given = false;
    consent_asked.clear();
    if (c.run_value) run_value_text = COMMAND;
    EXPECT_EQ(change(c.enabled), c.asks ? StartupChange::refused : StartupChange::done);
    consent_asked.clear();
    EXPECT_EQ(change(c.enabled, Consent::never), c.asks ? StartupChange::failed : StartupChange::done);
    EXPECT_TRUE(consent_asked.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, UnelevatedAdministratorTest,
                         ::testing::Values(ConsentCase{"on_when_missing", true, Query::missing, false, true},
                                           ConsentCase{"on_when_only_answered", true, Query::silent, false, true},
                                           ConsentCase{"on_when_there", true, Query::listed, false, false},
                                           ConsentCase{"on_by_run_value", true, Query::missing, true, false},
                                           ConsentCase{"off_when_there", false, Query::listed, true, true},
                                           ConsentCase{"off_when_missing", false, Query::missing, true, false}));

struct InEffectCase {
    const char* label;
    Account account;
    std::optional<std::string> run_value;
    Query query;
    bool in_effect;
    std::vector<ToolCall> calls;
};

void PrintTo(const InEffectCase& c, std::ostream* out) { *out << c.label; }

class StartupInEffectTest : public StartupTest, public ::testing::WithParamInterface<InEffectCase> {};

// At each start the setting follows what the system has; a Run value naming another path is
// rewritten, and an elevated start renews its task.
TEST_P(StartupInEffectTest, ReadsTheRunValueAndTheAccountsTask) {
    const InEffectCase& c = GetParam();
    account = c.account;
    run_value_text = c.run_value;
    const QueryAnswer answer(c.query);

    EXPECT_EQ(integration().start_with_windows_in_effect(path_from_utf8(PROGRAM)), c.in_effect);
    EXPECT_EQ(made(), c.calls);
    if (c.run_value) {
        EXPECT_EQ(run_value_text, COMMAND);
    }
    EXPECT_TRUE(consent_asked.empty());
}

using A = Account;
INSTANTIATE_TEST_SUITE_P(
    Cases, StartupInEffectTest,
    ::testing::Values(
        InEffectCase{"standard_nothing", A::standard_user, std::nullopt, Query::listed, false, {}},
        InEffectCase{"standard_run_value", A::standard_user, COMMAND, Query::missing, true, {}},
        InEffectCase{"standard_moved_program", A::standard_user, "\"D:\\old\\vistrel-receiver.exe\" --background",
                     Query::missing, true, {}},
        InEffectCase{"unelevated_task", A::unelevated_administrator, std::nullopt, Query::listed, true, {task_query()}},
        InEffectCase{"unelevated_nothing", A::unelevated_administrator, std::nullopt, Query::missing, false,
                     {task_query()}},
        InEffectCase{"elevated_task_renewed", A::elevated_administrator, std::nullopt, Query::listed, true,
                     {task_query(), task_create()}},
        InEffectCase{"elevated_tool_answering_anything", A::elevated_administrator, std::nullopt, Query::silent, false,
                     {task_query()}},
        InEffectCase{"elevated_nothing_after_reinstall", A::elevated_administrator, std::nullopt, Query::missing, false,
                     {task_query()}}));

TEST_F(StartupTest, AStartupThatCannotBeReadLeavesTheSettingAsItIs) {
    account = Account::standard_user;
    WindowsIntegration::RunValue failing;
    failing.read = []() -> std::optional<std::string> {
        throw OsError(std::make_error_code(std::errc::permission_denied), "Run key");
    };
    WindowsIntegration::Rights rights;
    rights.elevated = [] { return false; };
    rights.may_elevate = [] { return false; };
    EXPECT_EQ(WindowsIntegration(WindowsTools(fs::path("unused")), failing, rights)
                  .start_with_windows_in_effect(path_from_utf8(PROGRAM)),
              std::nullopt);
    EXPECT_TRUE(log.contains("Unable to read Windows startup registration\r\nOSError: ")) << log.text();
}

#ifdef _WIN32
// The platform's consent path itself (ShellExecuteExW "runas"): Wine shows no prompt and runs the
// stand-in, which must receive the same arguments and the task file.
TEST_F(StartupTest, TheSystemsConsentPathRunsSchtasksWithTheTaskFile) {
    account = Account::unelevated_administrator;
    real_consent_prompt = true;
    const QueryAnswer answer(Query::missing);
    ASSERT_EQ(change(true), StartupChange::done);
    EXPECT_EQ(made(), (std::vector<ToolCall>{task_query(), task_create()}));
    EXPECT_NE(task_xml(1).find("<Priority>4</Priority>"), std::string::npos);
}

// A standard user's switch through the real registry: the current user's Run value.
TEST_F(StartupTest, AStandardUsersSwitchSetsAndRemovesTheRealRunValue) {
    account = Account::standard_user;
    real_run_value = true;
    platform::remove_run_value(RUN_KEY, TEST_RUN_VALUE_NAME);
    ASSERT_EQ(change(true), StartupChange::done);
    EXPECT_EQ(platform::read_run_value(RUN_KEY, TEST_RUN_VALUE_NAME), COMMAND);
    EXPECT_EQ(integration().start_with_windows_in_effect(path_from_utf8(PROGRAM)), true);
    ASSERT_EQ(change(false), StartupChange::done);
    EXPECT_EQ(platform::read_run_value(RUN_KEY, TEST_RUN_VALUE_NAME), std::nullopt);
    EXPECT_EQ(integration().start_with_windows_in_effect(path_from_utf8(PROGRAM)), false);
    EXPECT_TRUE(calls().empty());
}
#endif

using StartupFailureTest = StartupTest;

TEST_F(StartupFailureTest, MissingSchtasksIsLoggedWithItsCause) {
    remove_tool("schtasks.exe");
    EXPECT_EQ(change(false), StartupChange::failed);
    const std::string text = log.text();
    EXPECT_NE(text.find(" ERROR "), std::string::npos) << text;
    EXPECT_NE(text.find("Unable to update Windows startup registration\r\nOSError: "), std::string::npos) << text;
}

TEST_F(StartupFailureTest, RunValueFailureWhenSwitchingOffStopsBeforeTheTask) {
    run_value_error = true;
    EXPECT_EQ(change(false), StartupChange::failed);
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
