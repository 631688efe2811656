/*
 * Turns messages into timestamped lines and appends them to a log file that moves to numbered
 * backups as it grows. A message passes from write, which adds the calling thread's name, to
 * write_line of the Logger that install published last; with none published it is dropped.
 * Placeholder values are cut and escaped before they reach write, so the line break at the end of
 * a line is write_line's own. RepeatSummary stands before this path: a caller asks admit first,
 * and the count of refused lines later goes out through write too.
 */
#include "core/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <system_error>
#include <thread>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include <boost/core/demangle.hpp>

#include "core/errors.hpp"
#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace vistrel::log {
namespace {

std::unique_ptr<Logger> g_logger;           // written once at process start
// A non-owning copy of g_logger's pointer, which writing threads read without a mutex.
std::atomic<Logger*> g_current{nullptr};
// Plain storage on purpose: mingw-w64 frees a thread's thread_local storage before it runs the
// destructors of what lives there, so a thread_local std::string is destroyed in freed memory.
struct ThreadNameStore {
    std::array<char, MAX_THREAD_NAME_BYTES> text;
    // Bytes of text in use, as no terminating zero is stored; 0 makes thread_name build a label.
    std::size_t size;
};
thread_local ThreadNameStore t_thread_name{};
static_assert(std::is_trivially_destructible_v<ThreadNameStore>);

void store_thread_name(std::string_view name) {
    // A 97-byte name ending in a two-byte character starts with size 96; name[96] is a
    // continuation byte (10xxxxxx), so size drops to 95 and the split character is left out whole.
    std::size_t size = std::min(name.size(), t_thread_name.text.size());
    // Cut at the start of a character, so a long name stays UTF-8.
    while (size < name.size() && size > 0 && (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80) --size;
    std::copy_n(name.data(), size, t_thread_name.text.data());
    t_thread_name.size = size;
}
// Both pointers are null until install_os_thread_naming runs; each use loads the pointer once and
// tests that copy.
std::atomic<void (*)(const std::string&)> g_set_os_thread_name{nullptr};
std::atomic<std::string (*)()> g_os_thread_label{nullptr};

std::string os_thread_label() {
    if (auto label = g_os_thread_label.load()) return label();
    return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}

const char* level_name(Level level) {
    switch (level) {
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warning: return "WARNING";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

// Seconds and milliseconds come from a single clock reading, so they belong to the same moment.
std::string timestamp() {
    static std::mutex clock_lock;  // std::localtime shares one buffer
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    {
        std::lock_guard guard(clock_lock);
        // Copied while the lock is held, because the next std::localtime call overwrites the
        // shared buffer.
        local = *std::localtime(&seconds);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d,%03d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(millis));
    return text;
}

bool is_access_denied(int error) { return error == EACCES || error == EPERM; }

std::FILE* open_for_append(const fs::path& path, int& error) {
    // Cleared first so that an older error is not taken for the cause of this failure.
    errno = 0;
    std::FILE* file = open_uninheritable_file(path, "ab");
    error = file ? 0 : errno;
    return file;
}

fs::path backup_path(const fs::path& path, int index) {
    fs::path backup = path;
    // += extends the file name itself, where / would add a directory level: "receiver.log" becomes
    // "receiver.log.1".
    backup += "." + std::to_string(index);
    return backup;
}

}  // namespace

Logger::Logger(fs::path primary, int primary_backups, fs::path fallback, int fallback_backups)
    : _path(std::move(primary)), _backups(primary_backups) {
    int error = 0;
    _file = open_for_append(_path, error);
    // Path and backup count change together, since rotation later uses both for whichever file was
    // opened.
    if (!_file && is_access_denied(error)) {
        _path = std::move(fallback);
        _backups = fallback_backups;
        _file = open_for_append(_path, error);
    }
    if (!_file) throw OsError(std::error_code(error, std::generic_category()), "Unable to open " + path_to_utf8(_path));
    std::error_code ec;
    // Text from earlier runs counts towards the rotation size. On an error file_size returns the
    // largest uintmax_t, which would spoil the sums in write_line, hence the reset to 0.
    _size = fs::file_size(_path, ec);
    if (ec) _size = 0;
}

Logger::~Logger() {
    if (_file) std::fclose(_file);
}

void Logger::write_line(Level level, std::string_view thread, std::string_view message) {
    // The line is complete before the lock is taken, so other threads wait just for the file work.
    std::string line = timestamp();
    line += ' ';
    line += level_name(level);
    line += ' ';
    line += thread.empty() ? std::string_view("Thread") : thread;
    line += ' ';
    line += message;
    line += "\r\n";

    std::lock_guard guard(_lock);
    // At _size 999,950 a 50-byte line would reach 1,000,000, so the file rotates first and the
    // line opens the new one.
    if (_file && _size + line.size() >= _next_rotation) _rotate();
    if (!_file) _reopen("ab");  // a file that could not be opened is tried again with every line
    if (!_file) return;
    if (std::fwrite(line.data(), 1, line.size(), _file) == line.size()) _size += line.size();
    // Flushed after each line, so a process that ends abruptly does not leave it in the C
    // library's buffer.
    std::fflush(_file);
}

void Logger::_rotate() {
    // Closed before the move, because Windows can refuse to rename a file that is open.
    std::fclose(_file);
    _file = nullptr;
    if (_move_aside()) {
        _reopen("wb");
        return;
    }
    // Nothing was moved: keep the whole log, go on appending and try again a little later.
    _reopen("ab");
    // Must follow _reopen, which sets the limit back to MAX_LOG_BYTES; otherwise the very next
    // line would attempt the rotation again. A log kept at 999,950 bytes tries next at 1,065,486.
    _next_rotation = _size + ROTATION_RETRY_BYTES;
}

// Shifts the backups and moves the log to ".1" (or deletes it when no backup is kept). False when
// the log is still in its place.
bool Logger::_move_aside() {
    std::error_code failed;
    // remove also returns false when there was no file, so exists decides whether the place is
    // free.
    if (_backups == 0) return fs::remove(_path, failed) || !fs::exists(_path, failed);
    // The log moves out first: when it cannot (a reader holding it open on Windows), the backups
    // must stay as they are, or every retry would push the oldest history out.
    const fs::path moving = fs::path(_path).concat(".rotating");
    fs::rename(_path, moving, failed);
    if (failed) return false;
    std::error_code ignored;
    fs::remove(backup_path(_path, _backups), ignored);
    // Runs from the oldest down so that each target name is already free: with three backups, ".3"
    // is removed, ".2" becomes ".3", ".1" becomes ".2", and the moved log takes ".1". Errors are
    // ignored because a backup may not exist yet.
    for (int index = _backups - 1; index >= 1; --index)
        fs::rename(backup_path(_path, index), backup_path(_path, index + 1), ignored);
    fs::rename(moving, backup_path(_path, 1), ignored);
    return true;
}

// Expects the old handle to be closed already, as it overwrites _file. "wb" starts an empty file,
// "ab" keeps the text that is there; on failure _file stays null and write_line tries again.
void Logger::_reopen(const char* mode) {
    _file = open_uninheritable_file(_path, mode);
    std::error_code ec;
    _size = _file ? fs::file_size(_path, ec) : 0;
    if (ec) _size = 0;
    _next_rotation = MAX_LOG_BYTES;
}

void install(std::unique_ptr<Logger> logger) {
    // A thread may still hold the previous logger; it stays alive until the process ends.
    static std::mutex retired_lock;
    static std::vector<std::unique_ptr<Logger>> retired;
    std::lock_guard guard(retired_lock);
    // The release store pairs with the acquire load in current, so a thread that sees the pointer
    // also sees the finished Logger.
    g_current.store(logger.get(), std::memory_order_release);
    if (g_logger) retired.push_back(std::move(g_logger));
    g_logger = std::move(logger);
}

Logger* current() { return g_current.load(std::memory_order_acquire); }

void install_os_thread_naming(OsThreadNaming naming) {
    g_set_os_thread_name.store(naming.set_name);
    g_os_thread_label.store(naming.label);
}

void set_thread_name(const std::string& name) {
    if (auto set_os_name = g_set_os_thread_name.load()) set_os_name(name);
    // The stored copy may be cut, while the operating system hook above receives the full name.
    store_thread_name(name);
}

std::string thread_name() {
    // The generated label is stored, so later lines of an unnamed thread reuse it.
    if (t_thread_name.size == 0) store_thread_name("Thread-" + os_thread_label());
    return std::string(t_thread_name.text.data(), t_thread_name.size);
}

void write(Level level, std::string_view message) {
    if (level < Level::Info) return;
    if (Logger* logger = current()) logger->write_line(level, thread_name(), message);
}

std::string describe(std::exception_ptr cause) {
    if (!cause) return {};
    try {
        // Rethrowing is the way to reach the exception's type. system_error is caught before its
        // base class std::exception, or its category and code would be lost.
        std::rethrow_exception(cause);
    } catch (const std::system_error& error) {
        return std::string("OSError: ") + error.what() + " [" + error.code().category().name() +
               " " + std::to_string(error.code().value()) + "]";
    } catch (const std::exception& error) {
        return boost::core::demangle(typeid(error).name()) + ": " + error.what();
    } catch (...) {
        return "unknown error";
    }
}

void write_with_cause(Level level, std::string_view message, std::exception_ptr cause) {
    std::string text(message);
    if (cause) {
        // Added outside escape_controls, so this line break stays real while those inside the
        // cause's text are escaped.
        text += "\r\n";
        text += escape_controls(describe(cause));  // an error's text may quote what a peer sent
    }
    write(level, text);
}

std::string escape_controls(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    const auto hex = [&out](const char* pattern, unsigned code) {
        char text[8];
        std::snprintf(text, sizeof text, pattern, code);
        out += text;
    };
    for (std::size_t i = 0; i < value.size(); ++i) {
        const auto byte = static_cast<unsigned char>(value[i]);
        // Bytes past the end read as 0, which matches none of the multi-byte tests, so a cut-off
        // sequence is copied unchanged.
        const auto next = i + 1 < value.size() ? static_cast<unsigned char>(value[i + 1]) : 0u;
        const auto third = i + 2 < value.size() ? static_cast<unsigned char>(value[i + 2]) : 0u;
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if (byte == '\t') {
            out += "\\t";
        } else if (byte < 0x20 || byte == 0x7F) {
            hex("\\x%02X", byte);
        } else if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // C1 controls, NEL among them
            hex("\\u%04X", next);
            ++i;
        } else if (byte == 0xE2 && next == 0x80 && (third == 0xA8 || third == 0xA9)) {  // U+2028, U+2029
            // For E2 80 A8 this is 0x2000 + 0xA8 - 0x80 = 0x2028; the two bytes already used are
            // then skipped.
            hex("\\u%04X", 0x2000u + third - 0x80u);
            i += 2;
        } else {
            out += static_cast<char>(byte);
        }
    }
    return out;
}

std::string placeholder_text(std::string_view value) {
    // Counted by the bytes that begin a character, so bytes that are not UTF-8 pass as they are.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if ((static_cast<unsigned char>(value[i]) & 0xC0) == 0x80) continue;
        // The start of character 301 triggers the cut, so exactly 300 stay. Cutting before
        // escaping keeps an escape from being split, though the result can be longer than 300
        // characters.
        if (characters++ == MAX_VALUE_CHARACTERS) return escape_controls(value.substr(0, i)) + "…";
    }
    return escape_controls(value);
}

// A burst of 0 counts as 1, and a given total is raised to at least the burst. With total 0, burst
// 1 gives 20 and burst 10 gives 40.
RepeatSummary::RepeatSummary(std::string what, Clock::duration interval, std::uint64_t burst, std::uint64_t total)
    : _what(std::move(what)),
      _interval(interval),
      _burst(std::max<std::uint64_t>(burst, 1)),
      _total(total > 0 ? std::max(total, _burst) : std::max<std::uint64_t>(4 * _burst, 20)) {}

bool RepeatSummary::admit(std::string_view source) {
    const auto now = Clock::now();
    std::optional<std::string> summary;
    bool admitted = false;
    {
        std::lock_guard guard(_lock);
        // Closes a finished interval first, so the present line is counted in the new one.
        summary = _take_finished_locked(now);
        auto found = _shares.find(source);
        if (found == _shares.end()) {
            // The last place is kept for the shared entry: with 63 sources known, a new one goes
            // to "other sources", which becomes the 64th.
            const std::string key = _shares.size() >= MAX_SOURCES - 1 ? "other sources" : std::string(source);
            found = _shares.try_emplace(key).first;
        }
        Share& share = found->second;
        admitted = share.written < _burst && _written < _total;
        if (admitted) {
            ++share.written;
            ++_written;
        } else {
            ++share.suppressed;
        }
    }
    // Written after the lock is released, and before the caller writes its own line.
    if (summary) write(Level::Info, *summary);
    return admitted;
}

std::optional<std::string> RepeatSummary::_take_finished_locked(Clock::time_point now) {
    // With no shares the interval has not begun, so it starts at the first line and not at
    // construction.
    if (_shares.empty()) _started = now;
    if (now - _started < _interval) return std::nullopt;
    std::uint64_t suppressed = 0;
    std::size_t sources = 0;
    std::string source;
    for (const auto& [key, share] : _shares) {
        if (share.suppressed == 0) continue;
        suppressed += share.suppressed;
        ++sources;
        // Holds the last source that was cut short; used just when it is the sole one.
        source = key;
    }
    _shares.clear();
    _written = 0;
    _started = now;
    if (suppressed == 0) return std::nullopt;
    const double seconds = std::chrono::duration<double>(_interval).count();
    if (sources == 1) return format("%s: %s more from %s not logged in %s s", _what, suppressed, source, seconds);
    return format("%s: %s more from %s sources not logged in %s s", _what, suppressed, sources, seconds);
}

}  // namespace vistrel::log
