// The child-process layer against /bin/sh: exit codes, pipes, line splitting, environment,
// time-outs, terminate and kill, and what the child inherits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace vistrel::platform {
namespace {

const std::filesystem::path SHELL = "/bin/sh";
// Only to avoid a hung test; no test depends on how quickly anything happens.
constexpr auto HANG_GUARD = 20s;

std::unique_ptr<Process> shell(const std::string& script, const ProcessOptions& options = {}) {
    return start_process(SHELL, {"-c", script}, options);
}

ToolResult run_shell(const std::string& script, const ProcessOptions& options = {}) {
    return run_tool(SHELL, {"-c", script}, options, HANG_GUARD);
}

std::vector<std::string> read_lines(Process& process) {
    std::vector<std::string> lines;
    while (auto line = process.read_line()) lines.push_back(*line);
    return lines;
}

struct ExitCase {
    std::string script;
    int expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.script; }

class ExitCodeTest : public ::testing::TestWithParam<ExitCase> {};

TEST_P(ExitCodeTest, ReportsTheChildsExitCode) {
    const ToolResult result = run_shell(GetParam().script);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.exit_code, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Codes, ExitCodeTest,
                         ::testing::Values(ExitCase{"exit 0", 0}, ExitCase{"exit 3", 3}, ExitCase{"exit 255", 255},
                                           ExitCase{"kill -TERM $$", -SIGTERM}));

TEST(ProcessTest, KeepsErrorOutputApartOrMergesIt) {
    const std::string script = "echo out; echo err >&2; echo out2";
    const ToolResult separate = run_shell(script);
    EXPECT_EQ(separate.output, "out\nout2\n");
    EXPECT_EQ(separate.error_output, "err\n");

    ProcessOptions merge;
    merge.merge_error_output = true;
    const ToolResult merged = run_shell(script, merge);
    EXPECT_EQ(merged.output, "out\nerr\nout2\n");
    EXPECT_EQ(merged.error_output, "");
}

TEST(ProcessTest, SplitsLinesOnEveryLineEndAndReplacesInvalidBytes) {
    // \377 is not UTF-8; the lone \r after \r\n ends an empty line; the last line has no end.
    auto process = shell(R"(printf 'a\r\nb\nc\rd\n\377ok\r\n\rlast')");
    EXPECT_EQ(read_lines(*process),
              (std::vector<std::string>{"a", "b", "c", "d", "\xEF\xBF\xBDok", "", "last"}));
    EXPECT_EQ(process->wait(HANG_GUARD), 0);
}

TEST(ProcessTest, CrLfSplitAcrossWritesIsOneLineEnd) {
    auto process = shell(R"(printf 'x\r'; sleep 0.2; printf '\ny\r')");
    EXPECT_EQ(read_lines(*process), (std::vector<std::string>{"x", "y"}));
}

TEST(ProcessTest, ReadingLinesDrainsALargeSeparateErrorOutput) {
    // More than a pipe holds: a reader of standard output alone would deadlock with the child.
    auto process = shell("head -c 300000 /dev/zero >&2; echo done");
    EXPECT_EQ(process->read_line(), "done");
    EXPECT_EQ(process->read_line(), std::nullopt);
    const CapturedOutput rest = process->read_all(HANG_GUARD);
    EXPECT_TRUE(rest.complete);
    EXPECT_EQ(rest.error_output.size(), 300000u);
}

TEST(ProcessTest, ChildSeesTheEnvironmentItWasGiven) {
    const std::string script = R"(printf '%s|%s' "${VISTREL_EXTRA-unset}" "${HOME-unset}")";
    ProcessOptions added;
    added.extra_environment = {{"VISTREL_EXTRA", "a b"}, {"HOME", "/elsewhere"}};
    EXPECT_EQ(run_shell(script, added).output, "a b|/elsewhere");
    // A whole environment replaces ours; additions still apply on top of it.
    ProcessOptions whole;
    whole.environment = Environment{{"HOME", "/given"}};
    EXPECT_EQ(run_shell(script, whole).output, "unset|/given");
    whole.environment = Environment{};
    whole.extra_environment = {{"VISTREL_EXTRA", "x"}};
    EXPECT_EQ(run_shell(script, whole).output, "x|unset");
}

TEST(ProcessTest, RunsInTheGivenWorkingDirectory) {
    testing::TempDir folder;
    ProcessOptions options;
    options.working_directory = folder.path();
    const ToolResult result = run_shell("pwd -P", options);
    EXPECT_EQ(result.output, std::filesystem::canonical(folder.path()).string() + "\n");
}

TEST(ProcessTest, ToolOutlivingItsTimeOutIsKilled) {
    const ToolResult result = run_tool(SHELL, {"-c", "exec sleep 30"}, {}, 200ms);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.exit_code, -SIGKILL);
}

TEST(ProcessTest, WaitWithTimeOutLeavesARunningChildAlone) {
    auto process = shell("exec sleep 30");
    EXPECT_EQ(process->wait(50ms), std::nullopt);
    EXPECT_TRUE(process->running());
    process->kill();
    EXPECT_EQ(process->wait(HANG_GUARD), -SIGKILL);
    EXPECT_FALSE(process->running());
    process->terminate();  // harmless once it has ended
    process->kill();
}

TEST(ProcessTest, TerminateFromAnotherThreadEndsTheBlockedReader) {
    std::shared_ptr<Process> process = shell("echo ready; exec sleep 30");
    ASSERT_EQ(process->read_line(), "ready");
    auto reader = std::async(std::launch::async, [process] { return process->read_line(); });
    process->terminate();
    if (reader.wait_for(HANG_GUARD) != std::future_status::ready) {
        process->kill();
        FAIL() << "the reader did not see the end of the output";
    }
    EXPECT_EQ(reader.get(), std::nullopt);
    EXPECT_EQ(process->wait(HANG_GUARD), -SIGTERM);
}

TEST(ProcessTest, ChildIgnoringTerminateIsKilled) {
    auto process = shell("trap '' TERM; echo ready; exec sleep 30");
    ASSERT_EQ(process->read_line(), "ready");
    process->terminate();
    EXPECT_EQ(process->wait(300ms), std::nullopt) << "the child ignores SIGTERM";
    process->kill();
    EXPECT_EQ(process->wait(HANG_GUARD), -SIGKILL);
    EXPECT_EQ(process->read_line(), std::nullopt);
}

TEST(ProcessTest, ProgramThatCannotStartIsOsError) {
    try {
        start_process("/nonexistent/vistrel-tool", {});
        FAIL() << "started a missing program";
    } catch (const OsError& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_THROW(start_process("sh", {"-c", "exit 0"}), OsError) << "relative paths are refused";
    ProcessOptions options;
    options.working_directory = "/nonexistent/folder";
    EXPECT_THROW(start_process(SHELL, {"-c", "exit 0"}, options), OsError);
}

TEST(ProcessTest, ChildGetsOnlyItsThreeStandardHandles) {
    const int stray = ::open("/dev/null", O_RDONLY);  // deliberately without close-on-exec
    ASSERT_GE(stray, 0);
    auto other = shell("exec sleep 30");  // its pipes are open here meanwhile
    const ToolResult result = run_tool("/bin/ls", {"/proc/self/fd"}, {}, HANG_GUARD);
    ::close(stray);
    other->kill();
    // ls's own listing handle is the fourth.
    EXPECT_EQ(result.output, "0\n1\n2\n3\n");
}

// The signal set of a /proc/<pid>/status line such as "SigIgn:\t0000000000001000".
unsigned long long signal_set(const std::string& status, const std::string& key) {
    const auto at = status.find(key + ":\t");
    if (at == std::string::npos) return ~0ULL;
    return std::stoull(status.substr(at + key.size() + 2, 16), nullptr, 16);
}

bool holds(unsigned long long set, int signal_number) { return (set >> (signal_number - 1)) & 1ULL; }

TEST(ProcessTest, ChildStartsWithDefaultSignalHandlingAndClosedInput) {
    // As network programs do: ignore SIGPIPE, block a signal on this thread.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &previous);
    sigset_t blocked;
    sigset_t old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

    const ToolResult status = run_tool("/bin/cat", {"/proc/self/status"}, {}, HANG_GUARD);
    const ToolResult input = run_tool("/bin/cat", {}, {}, HANG_GUARD);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_FALSE(holds(signal_set(status.output, "SigIgn"), SIGPIPE)) << status.output;
    EXPECT_FALSE(holds(signal_set(status.output, "SigBlk"), SIGUSR1)) << status.output;
    EXPECT_FALSE(input.timed_out) << "standard input must read nothing, not wait";
    EXPECT_EQ(input.output, "");
}

// The input channel reaches the child alone: it reads what was written, line by line, and a
// write after the child has gone is an error, not a signal that ends this program.
TEST(ProcessTest, InputChannelCarriesLinesToTheChildAndFailsOnceItIsGone) {
    ProcessOptions options;
    options.input_pipe = true;
    auto process = shell("read first; echo \"got $first\"; read second; echo \"got $second\"", options);
    process->write_input("tok allow\r\n");
    EXPECT_EQ(process->read_line(), "got tok allow");
    process->write_input("tok2 deny\n");
    EXPECT_EQ(process->read_line(), "got tok2 deny");
    EXPECT_EQ(process->read_line(), std::nullopt);
    EXPECT_EQ(process->wait(HANG_GUARD), 0);
    EXPECT_THROW(process->write_input("late\n"), OsError);

    auto without = shell("exit 0");
    EXPECT_THROW(without->write_input("x\n"), OsError) << "no channel was asked for";
}

TEST(ProcessTest, DroppingTheHandleEndsARunningChild) {
    auto process = shell("exec sleep 30");
    const pid_t pid = static_cast<pid_t>(process->pid());
    process.reset();
    errno = 0;
    EXPECT_NE(::kill(pid, 0), 0) << "still running or left as a zombie";
    EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vistrel::platform
