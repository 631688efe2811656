// The Win32 layer's edge: UTF-8 inside the program, UTF-16 in every wide Win32 call, and OsError
// from GetLastError. Pure functions; any thread.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace vistrel::platform::win32 {

// Invalid UTF-8 becomes U+FFFD; so do unpaired surrogates the other way round.
std::wstring to_wide(std::string_view utf8);
std::string to_utf8(std::wstring_view wide);

// An OsError carrying a Win32 error code (GetLastError's, by default), its text the system's in
// UTF-8 (system_error_text in core/errors.hpp).
OsError last_error(const std::string& what, DWORD code = GetLastError());

// Owns one kernel handle; closes it once.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : _handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : _handle(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset();
            _handle = other.release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return _handle; }
    explicit operator bool() const { return _handle != nullptr; }
    HANDLE release() {
        HANDLE handle = _handle;
        _handle = nullptr;
        return handle;
    }
    void reset() {
        if (_handle) CloseHandle(_handle);
        _handle = nullptr;
    }

private:
    HANDLE _handle = nullptr;
};

}  // namespace vistrel::platform::win32
