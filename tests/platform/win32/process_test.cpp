// The child-process layer on Windows against a helper child (test_child.cpp): argument quoting
// through a real C runtime, exit codes, streams, environment, time-outs, ending, and the job that
// no child outlives.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

using namespace std::chrono_literals;

namespace vistrel::platform {
namespace {

// Only to avoid a hung test; no test depends on how quickly anything happens.
constexpr auto HANG_GUARD = 60s;

std::filesystem::path child_program() { return executable_dir() / VISTREL_TEST_CHILD; }

ToolResult run_child(const std::vector<std::string>& arguments, const ProcessOptions& options = {}) {
    return run_tool(child_program(), arguments, options, HANG_GUARD);
}

std::vector<std::string> read_lines(Process& process) {
    std::vector<std::string> lines;
    while (auto line = process.read_line()) lines.push_back(*line);
    return lines;
}

TEST(Win32Process, ArgumentsReachTheChildUnchanged) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain"},
        {"two words", "tab\there"},
        {"say \"hi\"", "\"", "\\\"", "end\\"},
        {"C:\\Program Files\\", "trailing \\\\"},
        {"名字", "Grüße"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::string> child_arguments{"args"};
        child_arguments.insert(child_arguments.end(), arguments.begin(), arguments.end());
        const auto process = start_process(child_program(), child_arguments);
        EXPECT_EQ(read_lines(*process), arguments) << windows_command_line(arguments);
        EXPECT_EQ(process->wait(HANG_GUARD), 0);
    }
}

TEST(Win32Process, ReportsTheExitCode) {
    for (const int code : {0, 3, 255}) {
        const auto result = run_child({"exit", std::to_string(code)});
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(result.exit_code, code);
    }
}

TEST(Win32Process, KeepsTheStreamsApartOrMergesThem) {
    const auto separate = run_child({"streams", "out", "err"});
    EXPECT_EQ(separate.output, "out");
    EXPECT_EQ(separate.error_output, "err");

    ProcessOptions merged;
    merged.merge_error_output = true;
    const auto together = run_child({"streams", "out", "err"}, merged);
    EXPECT_EQ(together.output, "outerr");
    EXPECT_EQ(together.error_output, "");
}

TEST(Win32Process, PassesTheEnvironment) {
    ProcessOptions options;
    options.environment = Environment{{"SystemRoot", "C:\\windows"}, {"VISTREL_MODE", "old"}};
    EXPECT_EQ(run_child({"env", "VISTREL_UNSET"}, options).output, "<unset>\r\n");
    // Windows names ignore case: an extra entry replaces the entry of another spelling.
    options.extra_environment = {{"vistrel_mode", "new"}, {"VISTREL_TEXT", "名字"}};
    EXPECT_EQ(run_child({"env", "Vistrel_Mode"}, options).output, "new\r\n");
    EXPECT_EQ(run_child({"env", "VISTREL_TEXT"}, options).output, "名字\r\n");
}

TEST(Win32Process, TimeOutEndsTheTool) {
    const auto result = run_tool(child_program(), {"sleep"}, {}, 500ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_NE(result.exit_code, 0);
}

TEST(Win32Process, TerminateAndKillEndARunningChild) {
    for (const bool kill : {false, true}) {
        const auto process = start_process(child_program(), {"sleep"});
        EXPECT_FALSE(process->wait(200ms).has_value());
        EXPECT_TRUE(process->running());
        const auto captured = process->read_all(100ms);
        EXPECT_FALSE(captured.complete);
        if (kill) {
            process->kill();
        } else {
            process->terminate();
        }
        EXPECT_TRUE(process->wait(HANG_GUARD).has_value());
        EXPECT_FALSE(process->running());
        EXPECT_TRUE(process->read_all(HANG_GUARD).complete);
        EXPECT_NO_THROW(process->kill());  // harmless once ended
    }
}

// Only the child holds the pipe's read end: what is written arrives. (A write after the child has
// ended fails on Windows with ERROR_NO_DATA; Wine 8 still takes it, so that is not checked here.)
TEST(Win32Process, InputChannelCarriesLinesToTheChildAlone) {
    ProcessOptions options;
    options.input_pipe = true;
    const auto process = start_process(child_program(), {"echo-input"}, options);
    process->write_input("tok allow\r\n");
    EXPECT_EQ(process->read_line(), "got tok allow");
    process->write_input("tok2 deny\r\n");
    EXPECT_EQ(process->read_line(), "got tok2 deny");
    process->kill();
    EXPECT_TRUE(process->wait(HANG_GUARD).has_value());
    const auto without = start_process(child_program(), {"exit", "0"});
    EXPECT_THROW(without->write_input("x\r\n"), OsError) << "no channel was asked for";
}

TEST(Win32Process, RefusesWhatCannotStart) {
    EXPECT_THROW(start_process("relative.exe", {}), OsError);
    EXPECT_THROW(start_process(executable_dir() / "missing-program.exe", {}), OsError);
    ProcessOptions bad_folder;
    bad_folder.working_directory = executable_dir() / "no-such-folder";
    EXPECT_THROW(start_process(child_program(), {"exit", "0"}, bad_folder), OsError);
}

TEST(Win32Process, NoChildOutlivesItsParent) {
    const auto result = run_child({"orphan"});
    ASSERT_EQ(result.exit_code, 0) << result.error_output;
    const DWORD grandchild = static_cast<DWORD>(std::stoul(result.output));
    HANDLE handle = OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    if (handle == nullptr) return;  // already gone
    const DWORD waited = WaitForSingleObject(handle, static_cast<DWORD>(HANG_GUARD / 1ms));
    CloseHandle(handle);
    EXPECT_EQ(waited, WAIT_OBJECT_0) << "the grandchild still runs after its parent ended";
}

}  // namespace
}  // namespace vistrel::platform
