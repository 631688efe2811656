// The front end's log lines (see frontend_log.hpp). Any thread; no lock of its own.
#include "frontend_log.hpp"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <vector>

#include "lib/logger.h"

namespace frontend {
namespace {

std::atomic<int> current_level{LOGGER_INFO};

const char* level_mark(int level) {
    if (level <= LOGGER_ERR) return "*** ERROR: ";
    if (level == LOGGER_WARNING) return "*** WARNING: ";
    return "";
}

}  // namespace

void set_log_level(int level) { current_level.store(level); }

int log_level() { return current_level.load(); }

void log_line(int level, const std::string& text) {
    if (level > current_level.load()) return;
    const std::string line = level_mark(level) + text + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void log_format(int level, const char* format, ...) {
    if (level > current_level.load()) return;
    std::va_list arguments;
    va_start(arguments, format);
    std::va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    std::vector<char> text(length > 0 ? static_cast<std::size_t>(length) + 1 : 1, '\0');
    if (length > 0) std::vsnprintf(text.data(), text.size(), format, arguments);
    va_end(arguments);
    log_line(level, text.data());
}

}  // namespace frontend
