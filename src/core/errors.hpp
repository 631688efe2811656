// Error kinds that cross module boundaries.
//
// OsError: a file, socket or child-process failure; carries the system error code.
// InvalidValue: a value the user gave that cannot be used; what() is the Chinese text shown to
// the user unchanged.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace vistrel {

class OsError : public std::system_error {
public:
    // On Windows a code of the system's own (std::system_category's or Boost's, as Winsock and the
    // C++ runtime report them) is carried in system_error_category(), so that its text is UTF-8.
    OsError(std::error_code code, const std::string& what) : std::system_error(with_system_text(code), what) {}
    // From the calling thread's errno, which the C runtime sets on every system (a failed Win32
    // call reports through platform/win32's last_error instead).
    static OsError from_errno(const std::string& what);

private:
    static std::error_code with_system_text(std::error_code code);
};

class InvalidValue : public std::invalid_argument {
public:
    explicit InvalidValue(const std::string& message) : std::invalid_argument(message) {}
};

// The category of the system's own error codes. Windows: Win32 and Winsock codes, whose message
// is system_error_text's, compared with std::errc as Boost's system category compares them (this
// C++ runtime's std::system_category gives the ANSI code page's text, or none, and compares them
// as errno values). Elsewhere: std::system_category.
const std::error_category& system_error_category();

#ifdef _WIN32
// The system's message for a Win32 or Winsock error code in the user's language (FormatMessageW),
// as UTF-8 without its line end and final full stop; "system error <code>" when the system has
// none. `language`: a LANGID, 0 for the system's choice. Any thread.
std::string system_error_text(int code, unsigned language = 0);
#endif

}  // namespace vistrel
