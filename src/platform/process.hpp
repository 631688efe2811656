// Child processes: a program started by absolute path with an argument vector (never through a
// shell), its output captured through pipes, waited for with an optional time-out, terminated or
// killed. Linux: posix_spawn (platform/posix/process.cpp); Windows: CreateProcessW with
// CREATE_NO_WINDOW and the command line of windows_command_line().
//
// A Process owns the child's pipes and its exit status. Threads:
// - read_line() and read_all() belong to one reader thread at a time (they own the pipe buffers);
// - pid(), exit_code(), wait(), terminate() and kill() may be called from any thread, also while
//   the reader is blocked in read_line() (the AirPlay supervisor reads while shutdown terminates).
// The implementation's one lock guards the exit status; it is a leaf lock, never held while
// blocking, and no lock of the caller needs to be held (or should be, while waiting).
// The handle must outlive every call on it; share it with std::shared_ptr when several threads use it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::platform {

using Environment = std::map<std::string, std::string>;

struct ProcessOptions {
    // The child's whole environment; unset: a copy of this process's own.
    std::optional<Environment> environment;
    // Added to (or replacing entries of) the environment above.
    Environment extra_environment;
    // Empty: this process's working directory.
    std::filesystem::path working_directory;
    // True: standard error goes into the standard output pipe (one stream, in write order).
    bool merge_error_output = false;
    // True: standard input is a pipe that only this side writes (write_input), a channel to the
    // child that no other process can read or write; false: the null device.
    bool input_pipe = false;
};

// What the pipes delivered, as raw bytes (callers decode: UTF-8, or the ANSI code page).
struct CapturedOutput {
    std::string output;        // standard output (with the error output when merged)
    std::string error_output;  // empty when merged
    bool complete = true;      // false: the time-out came before both pipes ended
};

class Process {
public:
    // Destroying the handle of a child that still runs kills it and collects its status.
    virtual ~Process() = default;

    virtual long pid() const = 0;

    // The next line of standard output (the merged stream when merged): CR LF, LF and CR each end
    // a line; the text is UTF-8 with invalid bytes replaced by U+FFFD. Blocks until a whole line
    // is there; empty optional once the pipe has ended (a last unterminated line comes first).
    // The output ends when every process holding the pipe has closed it (the child's own
    // children inherit it). Separate error output is collected meanwhile (see read_all).
    virtual std::optional<std::string> read_line() = 0;
    // Everything not yet read from both pipes, until both end or the time-out passes.
    virtual CapturedOutput read_all(std::optional<std::chrono::milliseconds> timeout = {}) = 0;

    // The exit code once the child has ended, without blocking. A child ended by a signal
    // reports minus the signal number (Linux).
    virtual std::optional<int> exit_code() = 0;
    bool running() { return !exit_code(); }
    // Blocks until the child ends (or the time-out passes: empty optional).
    virtual std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout = {}) = 0;
    // Asks the child to end (SIGTERM; TerminateProcess on Windows), or ends it (SIGKILL).
    // Harmless once the child has ended. OsError when the system refuses.
    virtual void terminate() = 0;
    virtual void kill() = 0;

    // Writes all of `bytes` to the child's standard input (ProcessOptions::input_pipe). Any
    // thread; concurrent calls are written one after the other. OsError without an input pipe, or
    // when the child has closed it or ended. Blocks only while the pipe's buffer is full.
    virtual void write_input(const std::string& bytes) = 0;
};

// Starts `program` (an absolute path) with `arguments` (argv[1..]; argv[0] is the program path).
// Standard input reads nothing (the null device) unless options ask for an input pipe; standard
// output and error are pipes. No handle
// of this process leaks into the child. OsError when the program cannot be started (missing,
// not executable, relative path, bad working directory).
std::unique_ptr<Process> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const ProcessOptions& options = {});

struct ToolResult {
    int exit_code = -1;
    std::string output;        // raw bytes of standard output
    std::string error_output;  // raw bytes of standard error (empty when merged)
    bool timed_out = false;    // the time-out passed; the tool was killed
};

// Runs a one-shot tool to its end (or until the time-out, then kills it) and returns what it
// wrote. OsError when it cannot be started. Blocks the calling thread; any thread.
ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const ProcessOptions& options = {}, std::optional<std::chrono::milliseconds> timeout = {});

// Runs `program` with `arguments` once the user has consented through the system's elevation prompt
// (Windows: ShellExecuteExW with the verb "runas", which shows the User Account Control dialog),
// with no window, and waits for it to end. Its exit code, or an empty optional when the user
// declined. OsError when it cannot be started, and on a system without such a prompt (Linux).
// Output is not captured. Blocks the calling thread; any thread.
std::optional<int> run_with_consent(const std::filesystem::path& program, const std::vector<std::string>& arguments);

// The command line a Windows program's C runtime splits back into exactly `arguments`: an argument
// with a space or a tab, or an empty one, goes in double quotes; a double quote is preceded by a
// backslash; backslashes are doubled where they come before a double quote (also the closing
// one). UTF-8 in and out; the Windows implementation converts to UTF-16. Pure; any thread.
std::string windows_command_line(const std::vector<std::string>& arguments);

// Splits a child's output into lines for `Process::read_line` on every system: a line ends at LF,
// CR or CR LF; a CR at the very end gives its line at once and a LF that follows it later is
// dropped. Invalid UTF-8 is replaced. Owned by the one thread that reads the output.
class OutputLines {
public:
    // The next whole line taken from the front of `output`, or nothing while none is complete.
    std::optional<std::string> take(std::string& output);
    // Drops the LF of a CR LF split across two reads (call before taking the rest of `output`).
    void drop_pending_line_feed(std::string& output);

private:
    bool _after_cr = false;
};

}  // namespace vistrel::platform
