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
    OsError(std::error_code code, const std::string& what) : std::system_error(code, what) {}
    // From the calling thread's errno, which the C runtime sets on every system (a failed Win32
    // call reports through platform/win32's last_error instead).
    static OsError from_errno(const std::string& what);
};

class InvalidValue : public std::invalid_argument {
public:
    explicit InvalidValue(const std::string& message) : std::invalid_argument(message) {}
};

}  // namespace vistrel
