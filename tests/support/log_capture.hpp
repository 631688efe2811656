// Installs a process logger writing to a temp file, and reads back what was logged.
#pragma once

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "core/log.hpp"
#include "support/temp_dir.hpp"

namespace vistrel::testing {

class LogCapture {
public:
    LogCapture() {
        log::install(std::make_unique<log::Logger>(_dir / "receiver.log", 2, _dir / "fallback.log", 1));
    }
    ~LogCapture() { log::install(nullptr); }
    std::string text() const {
        std::ifstream in(_dir / "receiver.log", std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    bool contains(const std::string& needle) const { return text().find(needle) != std::string::npos; }

private:
    TempDir _dir;
};

}  // namespace vistrel::testing
