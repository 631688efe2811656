// The script runner and the network status on the Windows path, through a stand-in
// powershell.exe in a fake SystemRoot: the call, every failure row, the time-out, the fall-back.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

#include "core/text.hpp"
#include "network_tools/fake_windows.hpp"
#include "network_tools/network_tool_error.hpp"
#include "network_tools/powershell.hpp"

namespace vistrel {
namespace {

using testing::DoubleJson;
using testing::FakeWindows;
using testing::script_answer;
using testing::status_answer;
using testing::STATUS_MARK;
namespace text_ = network_text;

using PowerShellTest = FakeWindows;

TEST_F(PowerShellTest, RunsTheScriptAsOneCommandArgumentWithTheExtraEnvironment) {
    tools.rules({script_answer("", 0, R"({"a":1})")});
    const auto powershell = powershell_path(WindowsTools(system32().parent_path()));
    EXPECT_EQ(_powershell_json(powershell, "Write-Output 'x y'\n$a = 1", std::chrono::seconds(5), {{"EXTRA_ONE", "1"}}),
              Json({{"a", 1}}));

    const auto runs = tools.runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tool, "powershell.exe");
    EXPECT_EQ(runs[0].args, (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                                      "Bypass", "-Command", "Write-Output 'x y'\n$a = 1"}));
    EXPECT_EQ(runs[0].env["EXTRA_ONE"], "1");
    EXPECT_TRUE(runs[0].env.contains("PATH")) << "the program's own environment is passed on";
}

TEST_F(PowerShellTest, StatusWithBothAddressMembersIsAnsweredAsTheScriptWroteIt) {
    // Surrounding blanks and CR LF line ends are no obstacle; member order is kept.
    tools.rules({script_answer(STATUS_MARK, 0, "\r\n  " + testing::status_object().dump() + "  \r\n")});
    interfaces = {{"eth9", true, RawInterfaceAddress::Family::Ipv4, "10.9.9.9", {}, {}}};

    Json expected = Json{{"ok", true}};
    expected.update(testing::status_object());
    const Json answer = api().get_network_status();
    EXPECT_EQ(answer, expected);
    EXPECT_EQ(answer.dump(), expected.dump());
    EXPECT_EQ(tools.runs().at(0).args.back(), NETWORK_STATUS_SCRIPT);
}

TEST_F(PowerShellTest, MissingAddressIsFilledInFromTheInterfaceScan) {
    Json status = testing::status_object("ethernet", "Network 2");
    status["ipAddress"] = nullptr;  // the adapter has link-local addresses only
    tools.rules({status_answer(status)});
    interfaces = {{"Local Area Connection* 10", true, RawInterfaceAddress::Family::Ipv4, "192.168.137.1", {}, {}},
                  {"Loopback Pseudo-Interface 1", true, RawInterfaceAddress::Family::Ipv4, "10.0.0.1", {}, {}},
                  {"Ethernet 2", true, RawInterfaceAddress::Family::Ipv4, "10.1.2.3", {}, {}}};

    const Json answer = api().get_network_status();
    EXPECT_EQ(answer["interfaceName"], "Ethernet 2");
    EXPECT_EQ(answer["ipAddress"], "10.1.2.3");
    EXPECT_EQ(answer["networkName"], "Network 2");
}

TEST_F(PowerShellTest, TimeOutKillsPowerShell) {
    tools.rules({DoubleJson{{"tool", "powershell.exe"}, {"sleep_ms", 30'000}, {"stdout", "{}"}}});
    auto options = this->options();
    options.script_timeout = std::chrono::milliseconds(300);

    EXPECT_EQ(api(options).get_network_status(), Json({{"ok", false}, {"error", text_::SERVICE_UNAVAILABLE}}));
    const auto runs = tools.runs();
    ASSERT_EQ(runs.size(), 1u);
    errno = 0;
    EXPECT_EQ(::kill(static_cast<pid_t>(runs[0].pid), 0), -1);
    EXPECT_EQ(errno, ESRCH) << "the timed-out process is gone";
}

TEST_F(PowerShellTest, PowerShellThatCannotBeStartedIsAServiceFailure) {
    std::filesystem::remove(system32() / "WindowsPowerShell" / "v1.0" / "powershell.exe");
    EXPECT_EQ(api().get_network_status(), Json({{"ok", false}, {"error", text_::SERVICE_UNAVAILABLE}}));
}

struct FailureCase {
    const char* label;
    int exit_code;
    std::string out;
    std::string err;
    std::string message;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) { return out << c.label; }

const std::string LONG_LINE = [] {
    std::string line;
    for (int i = 0; i < 300; ++i) line += "错";
    return line;
}();

class PowerShellFailureTest : public FakeWindows, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PowerShellFailureTest, AnswersTheRowsMessage) {
    const FailureCase& c = GetParam();
    tools.rules({script_answer(STATUS_MARK, c.exit_code, c.out, c.err)});
    EXPECT_EQ(api().get_network_status(), Json({{"ok", false}, {"error", c.message}}));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PowerShellFailureTest,
    ::testing::Values(
        FailureCase{"last error line, own indent kept", 1, "{}", "At line:1\r\n   无法加载类型\r\n\r\n", "   无法加载类型"},
        FailureCase{"standard output when no error output", 1, "first\nsecond line\n", "", "second line"},
        FailureCase{"no output at all", 1, "", "", text_::SERVICE_ERROR},
        FailureCase{"blank error output", 2, "ignored", " \r\n\t", text_::SERVICE_ERROR},
        FailureCase{"long line cut to 240 characters", 1, "", "first\n" + LONG_LINE, text::take(LONG_LINE, 240)},
        FailureCase{"null", 0, "null", "", text_::INVALID_RESULT},
        FailureCase{"array", 0, "[1, 2]", "", text_::INVALID_RESULT},
        FailureCase{"not JSON", 0, "{\"connected\": tru", "", text_::INVALID_RESULT},
        FailureCase{"nothing", 0, "", "warning only", text_::INVALID_RESULT}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(PowerShellScriptsTest, ScriptsCarryNoDoubleQuoteAndWriteTheUserTexts) {
    // A double quote would have to survive the Windows command-line rule and PowerShell's own.
    for (const std::string_view script : {NETWORK_STATUS_SCRIPT, HOTSPOT_PASSWORD_SCRIPT, HOTSPOT_CONTROL_SCRIPT}) {
        EXPECT_EQ(script.find('"'), std::string_view::npos);
        EXPECT_NE(script.find("trap"), std::string_view::npos) << "shared opening is joined in";
    }
    for (const char* member : {"connected", "connectionType", "networkName", "interfaceName", "ipAddress", "connectivity",
                               "hotspotAvailable", "hotspotState", "hotspotSsid", "hotspotClients", "hotspotMaxClients"})
        EXPECT_NE(NETWORK_STATUS_SCRIPT.find(std::string(member) + " = "), std::string_view::npos) << member;
    EXPECT_NE(HOTSPOT_PASSWORD_SCRIPT.find(text_::NOTHING_TO_SHARE), std::string_view::npos);
    EXPECT_NE(HOTSPOT_CONTROL_SCRIPT.find(text_::NOTHING_TO_SHARE), std::string_view::npos);
    EXPECT_NE(HOTSPOT_CONTROL_SCRIPT.find(text_::HOTSPOT_TIMED_OUT), std::string_view::npos);
    EXPECT_NE(HOTSPOT_CONTROL_SCRIPT.find(std::string("$env:") + HOTSPOT_ACTION_VARIABLE), std::string_view::npos);
}

}  // namespace
}  // namespace vistrel
