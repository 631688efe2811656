// The process log of a test binary, written to a temporary file so tests can read the lines the
// code under test wrote. Installed once on first use and never replaced (threads of the code
// under test may write at any moment).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "core/log.hpp"

namespace vistrel::testing {

class LogCapture {
public:
    static LogCapture& instance() {
        static LogCapture capture;
        return capture;
    }

    // A position in the log; text() and wait_for() look only at what came after it.
    std::size_t mark() const { return read_all().size(); }

    std::string text(std::size_t since = 0) const { return read_all().substr(since); }

    bool wait_for(const std::string& needle, std::size_t since = 0,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (text(since).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    LogCapture()
        : _path(std::filesystem::temp_directory_path() /
                ("vistrel-player-test-" + std::to_string(std::random_device{}()) + ".log")) {
        std::filesystem::remove(_path);
        log::install(std::make_unique<log::Logger>(_path, 0, _path, 0));
    }
    ~LogCapture() {
        std::error_code ignored;
        std::filesystem::remove(_path, ignored);
    }

    std::string read_all() const {
        std::ifstream in(_path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    std::filesystem::path _path;
};

}  // namespace vistrel::testing
