// The process's one logger ("vistrel", level INFO) and the log-message formatting.
//
// Owns the open log file (receiver.log or its fall-back) and its rotation. Any thread may write;
// `Logger::_lock` serialises writes and rotation and is a leaf lock (no other lock is taken
// under it, and callers may hold any of theirs).
//
// Line layout: "YYYY-MM-DD HH:MM:SS,mmm LEVEL thread message" + CR LF. Messages are fixed English
// texts with "%s" placeholders; booleans print "True"/"False". DEBUG lines are never written.
// Placeholder values may hold remote text (device names, page events): their control characters
// are written escaped, so that a value can neither begin a line of its own nor hide in the file.
//
// RepeatSummary keeps one kind of line from a flooding source from wiping the log history.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/paths.hpp"

namespace vistrel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40 };

inline constexpr std::uintmax_t MAX_LOG_BYTES = 1'000'000;
// After a rotation that could not move the log aside, the next try waits for this much more text.
inline constexpr std::uintmax_t ROTATION_RETRY_BYTES = 64 * 1024;

// A log file with size rotation: before a line that would take the file to MAX_LOG_BYTES or more,
// the backups shift (".1" -> ".2" ...), the oldest is dropped and a new file begins.
// A log that cannot be moved aside is kept and appended to (rotation is tried again later); when
// the new file cannot be opened, every later line tries to open it again, and only the lines
// written while it cannot be opened are lost.
class Logger {
public:
    // Opens `primary` for appending. Access denied: opens `fallback` instead (with
    // `fallback_backups` backups). Throws OsError for any other failure, or when the fall-back
    // cannot be opened.
    Logger(std::filesystem::path primary, int primary_backups, std::filesystem::path fallback,
           int fallback_backups);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void write_line(Level level, std::string_view thread, std::string_view message);
    const std::filesystem::path& path() const { return _path; }

private:
    void _rotate();
    bool _move_aside();
    void _reopen(const char* mode);

    std::mutex _lock;  // guards _file, _size, _next_rotation and the files on disk
    std::filesystem::path _path;
    int _backups = 0;
    std::FILE* _file = nullptr;
    std::uintmax_t _size = 0;
    std::uintmax_t _next_rotation = MAX_LOG_BYTES;  // size at which a line rotates first
};

// Installs the process logger (process start). Until then, and in tests that install none,
// lines go nowhere.
void install(std::unique_ptr<Logger> logger);
Logger* current();

// The operating system's side of thread names, which lives in platform: naming the OS thread
// (which also registers it for the crash report) and a label for a thread nobody named. The
// program installs the platform's at process start, before any thread starts; without them (tests)
// only the log knows the names, and an unnamed thread is labelled by its standard-library id.
struct OsThreadNaming {
    void (*set_name)(const std::string& name) = nullptr;
    std::string (*label)() = nullptr;
};
void install_os_thread_naming(OsThreadNaming naming);

// Name of the calling thread as the log shows it; set first thing in every thread we start.
// Also sets the OS thread name (cut to 15 bytes on Linux) once the OS naming is installed. The
// log keeps the first MAX_THREAD_NAME_BYTES bytes.
inline constexpr std::size_t MAX_THREAD_NAME_BYTES = 96;
void set_thread_name(const std::string& name);
std::string thread_name();

// `value` with CR, LF, TAB as \r \n \t and every other control character (C0, DEL, C1, the
// Unicode line and paragraph separators) as \xNN or \uNNNN; all other text, bytes that are not
// UTF-8 included, unchanged.
std::string escape_controls(std::string_view value);

// Text form of a placeholder value.
inline std::string to_text(bool value) { return value ? "True" : "False"; }
inline std::string to_text(const std::string& value) { return value; }
inline std::string to_text(std::string_view value) { return std::string(value); }
inline std::string to_text(const char* value) { return value ? value : "None"; }
template <class T>
    requires std::is_arithmetic_v<T>
std::string to_text(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        std::ostringstream out;
        out << value;
        return out.str();
    } else {
        return std::to_string(value);
    }
}
inline std::string to_text(const std::filesystem::path& value) { return path_to_utf8(value); }

// Longest placeholder value written whole, in code points; a longer one is cut there and "…"
// follows, so that no single value (a page event, a device's text) can fill the log. 300 keeps
// whole the first 300 characters of a tool's error output that the firewall refresh logs.
inline constexpr std::size_t MAX_VALUE_CHARACTERS = 300;
// `value` as a placeholder shows it: cut to MAX_VALUE_CHARACTERS, control characters escaped.
std::string placeholder_text(std::string_view value);

// Replaces each "%s" of `pattern` with the next argument's text form (see placeholder_text).
template <class... Args>
std::string format(std::string_view pattern, const Args&... args) {
    const std::string values[] = {placeholder_text(to_text(args))..., std::string()};
    std::string out;
    std::size_t next = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
            next < sizeof...(Args)) {
            out += values[next++];
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

void write(Level level, std::string_view message);
// The message, then the cause's description on further lines.
void write_with_cause(Level level, std::string_view message, std::exception_ptr cause);
std::string describe(std::exception_ptr cause);

template <class... Args>
void debug(std::string_view /*pattern*/, const Args&...) {}  // never reaches the file at level INFO
template <class... Args>
void info(std::string_view pattern, const Args&... args) {
    write(Level::Info, format(pattern, args...));
}
template <class... Args>
void warning(std::string_view pattern, const Args&... args) {
    write(Level::Warning, format(pattern, args...));
}
template <class... Args>
void error(std::string_view pattern, const Args&... args) {
    write(Level::Error, format(pattern, args...));
}
// ERROR with the exception in flight (call inside a catch block) as the cause.
template <class... Args>
void error_with_cause(std::string_view pattern, const Args&... args) {
    write_with_cause(Level::Error, format(pattern, args...), std::current_exception());
}

// One kind of line from flooding sources. In each interval, the first `burst` lines of each source
// (an address, a page connection) are written, and at most `total` lines of the kind from all
// sources together; the rest of the interval is only counted. The count is written as one line
// when the next line of the kind arrives after the interval: "<what>: N more from <source> not
// logged in S s" when one source was cut short, "<what>: N more from M sources not logged in S s"
// when several were. At most MAX_SOURCES sources are told apart; the rest share one share
// ("other sources"), and the total holds however many there are.
// Any thread; `_lock` is a leaf, released before a line is written.
class RepeatSummary {
public:
    static constexpr std::size_t MAX_SOURCES = 64;
    using Clock = std::chrono::steady_clock;

    // `total` 0: four sources' bursts, and at least 20.
    explicit RepeatSummary(std::string what, Clock::duration interval = std::chrono::seconds(10),
                           std::uint64_t burst = 1, std::uint64_t total = 0);
    RepeatSummary(const RepeatSummary&) = delete;
    RepeatSummary& operator=(const RepeatSummary&) = delete;

    // True when the caller writes this line; false when it was counted instead.
    bool admit(std::string_view source);

private:
    struct Share {
        std::uint64_t written = 0;
        std::uint64_t suppressed = 0;
    };
    // The summary of the interval that is over, if it held a count; the interval starts afresh.
    std::optional<std::string> _take_finished_locked(Clock::time_point now);

    const std::string _what;
    const Clock::duration _interval;
    const std::uint64_t _burst;
    const std::uint64_t _total;
    std::mutex _lock;  // guards everything below
    Clock::time_point _started{};
    std::uint64_t _written = 0;
    std::map<std::string, Share, std::less<>> _shares;
};

}  // namespace vistrel::log
