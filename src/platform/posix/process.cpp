// Child processes on Linux: posix_spawn with pipes, a pidfd to wait on, signals to end them.
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <utility>

#include "core/errors.hpp"
#include "core/text.hpp"

extern char** environ;

namespace vistrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr std::size_t READ_CHUNK = 64 * 1024;

OsError os_error(int error, const std::string& what) {
    return OsError(std::error_code(error, std::generic_category()), what);
}

Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

// Milliseconds for poll(): -1 without deadline, 0 once it has passed.
int poll_timeout(const Deadline& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool passed(const Deadline& deadline) { return deadline && Clock::now() >= *deadline; }

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return -1;
}

Environment own_environment() {
    Environment env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos && equals > 0) env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

std::vector<std::string> environment_block(const ProcessOptions& options) {
    Environment env = options.environment ? *options.environment : own_environment();
    for (const auto& [name, value] : options.extra_environment) env[name] = value;
    std::vector<std::string> block;
    block.reserve(env.size());
    for (const auto& [name, value] : env) block.push_back(name + "=" + value);
    return block;
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Both ends close on exec; the child gets its ends through dup2, which clears the flag.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw OsError::from_errno("Unable to create a pipe");
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe() {
        close_fd(read_end);
        close_fd(write_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    int release_read_end() { return std::exchange(read_end, -1); }
};

// The child's standard input: a connected socket pair rather than a pipe, so that a write to a
// child that has gone fails with EPIPE (MSG_NOSIGNAL) instead of raising SIGPIPE in the program.
struct InputChannel {
    int child_end = -1;
    int our_end = -1;
    InputChannel() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
            throw OsError::from_errno("Unable to create the input channel");
        child_end = ends[0];
        our_end = ends[1];
        ::shutdown(child_end, SHUT_WR);
        ::shutdown(our_end, SHUT_RD);
    }
    ~InputChannel() {
        close_fd(child_end);
        close_fd(our_end);
    }
    InputChannel(const InputChannel&) = delete;
    InputChannel& operator=(const InputChannel&) = delete;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void check(int error, const char* what) {
        if (error != 0) throw os_error(error, what);
    }
    // Default dispositions and an empty mask: the child must not inherit our ignored signals.
    void reset_signals() {
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        check(posix_spawnattr_setsigdefault(&attributes, &all), "posix_spawnattr_setsigdefault");
        check(posix_spawnattr_setsigmask(&attributes, &none), "posix_spawnattr_setsigmask");
        check(posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK),
              "posix_spawnattr_setflags");
    }
    // `input` < 0: the null device.
    void wire_streams(int input, int output, int error_output) {
        if (input >= 0) check(posix_spawn_file_actions_adddup2(&actions, input, 0), "adddup2");
        else check(posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0), "addopen");
        check(posix_spawn_file_actions_adddup2(&actions, output, 1), "adddup2");
        check(posix_spawn_file_actions_adddup2(&actions, error_output, 2), "adddup2");
        // Whatever else is open here (handles made without close-on-exec) stays out of the child.
        check(posix_spawn_file_actions_addclosefrom_np(&actions, 3), "addclosefrom");
    }
    void change_directory(const std::filesystem::path& folder) {
        check(posix_spawn_file_actions_addchdir_np(&actions, folder.c_str()), "addchdir");
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

class PosixProcess final : public Process {
public:
    PosixProcess(pid_t pid, int output_fd, int error_fd, int input_fd)
        : _pid(pid), _input_fd(input_fd), _output_fd(output_fd), _error_fd(error_fd) {
        // Called directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. Without a pidfd (old
        // kernel, filtered syscall) wait() falls back to polling.
        _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    }

    ~PosixProcess() override {
        close_fd(_input_fd);
        close_fd(_output_fd);
        close_fd(_error_fd);
        {
            std::lock_guard guard(_state_lock);
            if (!_reaped && !_try_reap(WNOHANG)) {
                _send(SIGKILL);
                _try_reap(0);
            }
        }
        close_fd(_pidfd);
    }

    long pid() const override { return static_cast<long>(_pid); }

    std::optional<std::string> read_line() override {
        for (;;) {
            if (auto line = _lines.take(_output)) return line;
            if (_output_fd < 0) {
                if (_output.empty()) return std::nullopt;
                return text::replace_invalid_utf8(std::exchange(_output, std::string()));
            }
            _pump(std::nullopt);
        }
    }

    CapturedOutput read_all(std::optional<std::chrono::milliseconds> timeout) override {
        const Deadline deadline = deadline_after(timeout);
        CapturedOutput captured;
        while (_output_fd >= 0 || _error_fd >= 0) {
            if (!_pump(deadline)) {
                captured.complete = false;
                break;
            }
        }
        _lines.drop_pending_line_feed(_output);
        captured.output = std::exchange(_output, std::string());
        captured.error_output = std::exchange(_error_output, std::string());
        return captured;
    }

    std::optional<int> exit_code() override {
        std::lock_guard guard(_state_lock);
        if (!_reaped) _try_reap(WNOHANG);
        if (_reaped) return _exit_code;
        return std::nullopt;
    }

    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
        const Deadline deadline = deadline_after(timeout);
        for (;;) {
            if (auto code = exit_code()) return code;
            if (passed(deadline)) return std::nullopt;
            _sleep_until_exit(deadline);
        }
    }

    void terminate() override { _signal(SIGTERM); }
    void kill() override { _signal(SIGKILL); }

    void write_input(const std::string& bytes) override {
        std::lock_guard guard(_input_lock);
        if (_input_fd < 0) throw os_error(EBADF, "The child has no input channel");
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t sent = ::send(_input_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) throw OsError::from_errno("Unable to write to the child's input");
            done += static_cast<std::size_t>(sent);
        }
    }

private:
    void _signal(int signal_number) {
        // Under the lock, so that the pid cannot have been reaped (and reused) meanwhile.
        std::lock_guard guard(_state_lock);
        if (_reaped) return;
        if (_send(signal_number) != 0 && errno != ESRCH) throw OsError::from_errno("Unable to signal child process");
    }

    int _send(int signal_number) {
        if (_pidfd >= 0) return static_cast<int>(::syscall(SYS_pidfd_send_signal, _pidfd, signal_number, nullptr, 0));
        return ::kill(_pid, signal_number);
    }

    // Caller holds _state_lock. True once the status is collected.
    bool _try_reap(int flags) {
        int status = 0;
        pid_t done;
        do {
            done = ::waitpid(_pid, &status, flags);
        } while (done < 0 && errno == EINTR);
        if (done == _pid) {
            _exit_code = decode_status(status);
        } else if (!(done < 0 && errno == ECHILD)) {
            return false;
        }
        // ECHILD: someone else collected it; the code is unknown.
        _reaped = true;
        return true;
    }

    void _sleep_until_exit(const Deadline& deadline) {
        if (_pidfd >= 0) {
            pollfd entry{_pidfd, POLLIN, 0};
            ::poll(&entry, 1, poll_timeout(deadline));
            return;
        }
        const int step = poll_timeout(deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(step < 0 || step > 10 ? 10 : step));
    }

    // Reads what is available on the open pipes; false when the deadline passed first.
    bool _pump(const Deadline& deadline) {
        pollfd entries[2];
        int count = 0;
        for (int fd : {_output_fd, _error_fd})
            if (fd >= 0) entries[count++] = pollfd{fd, POLLIN, 0};
        if (count == 0) return true;
        const int ready = ::poll(entries, static_cast<nfds_t>(count), poll_timeout(deadline));
        if (ready < 0) {
            if (errno == EINTR) return true;
            throw OsError::from_errno("Unable to wait for child output");
        }
        if (ready == 0) return !passed(deadline);
        for (int i = 0; i < count; ++i) {
            if (entries[i].revents == 0) continue;
            if (entries[i].fd == _output_fd) _read_into(_output_fd, _output);
            else _read_into(_error_fd, _error_output);
        }
        return true;
    }

    void _read_into(int& fd, std::string& buffer) {
        char chunk[READ_CHUNK];
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            buffer.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            close_fd(fd);  // end of output (a read error ends it too)
        }
    }

    const pid_t _pid;
    int _pidfd = -1;
    std::mutex _input_lock;  // guards writes to _input_fd, a leaf
    int _input_fd;
    // Reader side: owned by the one reader thread.
    int _output_fd;
    int _error_fd;
    std::string _output;
    std::string _error_output;
    OutputLines _lines;

    std::mutex _state_lock;  // guards _reaped and _exit_code (collecting the status, signalling the pid)
    bool _reaped = false;
    int _exit_code = -1;
};

}  // namespace

std::unique_ptr<Process> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const ProcessOptions& options) {
    const std::string program_text = program.string();
    if (!program.is_absolute()) throw os_error(EINVAL, "Program path is not absolute: " + program_text);

    std::vector<std::string> argv_texts{program_text};
    argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> env_texts = environment_block(options);
    std::vector<char*> argv = pointers_to(argv_texts);
    std::vector<char*> envp = pointers_to(env_texts);

    Pipe output;
    std::optional<Pipe> error_output;
    if (!options.merge_error_output) error_output.emplace();
    std::optional<InputChannel> input;
    if (options.input_pipe) input.emplace();

    SpawnSetup setup;
    setup.reset_signals();
    setup.wire_streams(input ? input->child_end : -1, output.write_end,
                       error_output ? error_output->write_end : output.write_end);
    if (!options.working_directory.empty()) setup.change_directory(options.working_directory);

    pid_t pid = 0;
    const int error = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                    envp.data());
    if (error != 0) throw os_error(error, "Unable to start " + program_text);
    return std::make_unique<PosixProcess>(pid, output.release_read_end(),
                                          error_output ? error_output->release_read_end() : -1,
                                          input ? std::exchange(input->our_end, -1) : -1);
}

std::optional<int> run_with_consent(const std::filesystem::path& program, const std::vector<std::string>&) {
    throw os_error(ENOSYS, "No consent prompt to run " + program.string() + " with administrator rights");
}

}  // namespace vistrel::platform
