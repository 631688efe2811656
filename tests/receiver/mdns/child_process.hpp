// A peer tool (dig, avahi-browse, avahi-publish) run as a child process for the namespace tests:
// argv only, no shell; stdout and stderr collected by a reader thread. Linux only, tests only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::testing {

class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        _pid = ::fork();
        if (_pid < 0) throw std::runtime_error("fork failed");
        if (_pid == 0) {
            ::dup2(pipe_ends[1], 1);
            ::dup2(pipe_ends[1], 2);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::close(pipe_ends[1]);
        _reader = std::thread([this, fd = pipe_ends[0]] { _read(fd); });
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True once the output so far satisfies `test`; false after `timeout`.
    bool wait_for(const std::function<bool(const std::string&)>& test, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, timeout, [&] { return test(_output); });
    }
    bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout) {
        return wait_for([&](const std::string& out) { return out.find(needle) != std::string::npos; }, timeout);
    }
    std::string output() const {
        std::lock_guard lock(_lock);
        return _output;
    }
    // Waits for the tool to end by itself (killing it after `timeout`) and returns its output.
    std::string finish(std::chrono::milliseconds timeout) {
        {
            std::unique_lock lock(_lock);
            _changed.wait_for(lock, timeout, [&] { return _ended; });
        }
        stop();
        return output();
    }
    void stop() {
        if (_pid > 0) {
            ::kill(_pid, SIGTERM);
            int status = 0;
            ::waitpid(_pid, &status, 0);
            _pid = -1;
        }
        if (_reader.joinable()) _reader.join();
    }

private:
    void _read(int fd) {
        char buffer[4096];
        for (;;) {
            const ssize_t size = ::read(fd, buffer, sizeof buffer);
            if (size <= 0) break;
            std::lock_guard lock(_lock);
            _output.append(buffer, static_cast<std::size_t>(size));
            _changed.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(_lock);
        _ended = true;
        _changed.notify_all();
    }

    pid_t _pid = -1;
    std::thread _reader;
    mutable std::mutex _lock;  // guards _output and _ended
    std::condition_variable _changed;
    std::string _output;
    bool _ended = false;
};

inline std::string run_tool(std::vector<std::string> argv, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    ChildProcess child(std::move(argv));
    return child.finish(timeout);
}

}  // namespace vistrel::testing
