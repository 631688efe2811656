// The front end's log lines on standard output, which the receiver reads through a pipe and
// logs: the server core's messages at its levels (errors and warnings marked as UxPlay marks
// them) and the front end's own. Any thread; each line is written with one call, so lines of
// different threads do not mix (the C library's stream lock); the level is an atomic.
#pragma once

#include <string>

namespace frontend {

// The server core's levels (lib/logger.h): LOGGER_ERR 3, LOGGER_WARNING 4, LOGGER_INFO 6, LOGGER_DEBUG 7.
void set_log_level(int level);
int log_level();
void log_line(int level, const std::string& text);
// printf-style, for the core's way of formatting.
void log_format(int level, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

}  // namespace frontend
