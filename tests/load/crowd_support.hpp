// Pieces the many-addresses load tests and the LAN attack probe share: the addresses of a crowd on
// loopback, a loop on a thread of its own that a test can stop, the person at the PC answering the
// prompt from the approval manager's side, and the thread count of this process.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/json_text.hpp"
#include "session/connection_approval.hpp"

namespace vistrel::testing {

// The n-th address (n below 250) of block `block`: another host on the LAN, played on loopback.
inline std::string crowd_address(int block, int n) {
    return "127.0." + std::to_string(block) + "." + std::to_string(n + 1);
}

// Threads of this process (the receiver runs in it).
inline std::size_t thread_count() {
    std::size_t count = 0;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
        ::closedir(tasks);
    }
    return count;
}

// Runs `body(i)` for i = 0, 1, 2 ... on a thread of its own until stopped, `limit` runs are done
// or the deadline has passed.
class Repeater {
public:
    Repeater(int limit, std::function<void(int)> body,
             std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max())
        : _thread([this, limit, until, body = std::move(body)] {
              for (int i = 0; i < limit && !_stop && std::chrono::steady_clock::now() < until; ++i) body(i);
          }) {}
    ~Repeater() { stop(); }
    Repeater(const Repeater&) = delete;
    Repeater& operator=(const Repeater&) = delete;
    // Lets the current run finish and starts no other.
    void request_stop() { _stop = true; }
    void stop() {
        request_stop();
        if (_thread.joinable()) _thread.join();
    }

private:
    std::atomic<bool> _stop{false};
    std::thread _thread;
};

// The person at the PC: allows the device named `welcome`, refuses every other prompt once it has
// shown for `refuse_after` (never when empty), and notes the longest waiting line a prompt showed.
class UserAtThePc {
public:
    UserAtThePc(ConnectionApprovalManager& approval, std::string welcome,
                std::optional<std::chrono::milliseconds> refuse_after)
        : _approval(approval), _welcome(std::move(welcome)), _refuse_after(refuse_after), _thread([this] { _run(); }) {}
    ~UserAtThePc() {
        _stop = true;
        _thread.join();
    }
    UserAtThePc(const UserAtThePc&) = delete;
    UserAtThePc& operator=(const UserAtThePc&) = delete;
    std::size_t longest_line() const { return _longest_line.load(); }

private:
    void _run() {
        std::string token;
        auto seen_at = std::chrono::steady_clock::now();
        while (!_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto pending = _approval.pending_json();
            if (!pending) continue;
            const Json prompt = Json::parse(*pending);
            _longest_line = std::max(_longest_line.load(), prompt.value("waiting", std::size_t{0}));
            if (prompt["token"] != token) {
                token = prompt["token"].get<std::string>();
                seen_at = std::chrono::steady_clock::now();
            }
            if (prompt["deviceName"] == _welcome)
                _approval.respond(token, true);
            else if (_refuse_after && std::chrono::steady_clock::now() - seen_at >= *_refuse_after)
                _approval.respond(token, false);
        }
    }

    ConnectionApprovalManager& _approval;
    const std::string _welcome;
    const std::optional<std::chrono::milliseconds> _refuse_after;
    std::atomic<bool> _stop{false};
    std::atomic<std::size_t> _longest_line{0};
    std::thread _thread;
};

}  // namespace vistrel::testing
