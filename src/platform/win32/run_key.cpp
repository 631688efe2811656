#include "platform/run_key.hpp"

#include <windows.h>

#include "platform/win32/wide_text.hpp"

namespace vistrel::platform {

std::optional<std::string> read_run_value(const std::string& key, const std::string& value_name) {
    const std::wstring wide_key = win32::to_wide(key);
    const std::wstring wide_name = win32::to_wide(value_name);
    DWORD size = 0;
    LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, wide_key.c_str(), wide_name.c_str(), RRF_RT_REG_SZ, nullptr,
                                  nullptr, &size);
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;  // no key or no value: nothing set
    // The value may grow between the two calls; then it is asked for again.
    while (status == ERROR_SUCCESS || status == ERROR_MORE_DATA) {
        std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
        size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        status = RegGetValueW(HKEY_CURRENT_USER, wide_key.c_str(), wide_name.c_str(), RRF_RT_REG_SZ, nullptr,
                              text.data(), &size);
        if (status == ERROR_SUCCESS) {
            text.resize(wcsnlen(text.c_str(), text.size()));
            return win32::to_utf8(text);
        }
    }
    if (status == ERROR_FILE_NOT_FOUND) return std::nullopt;
    throw win32::last_error("Unable to read the registry value " + value_name, status);
}

void write_run_value(const std::string& key, const std::string& value_name, const std::string& command) {
    const std::wstring text = win32::to_wide(command);
    const LSTATUS status =
        RegSetKeyValueW(HKEY_CURRENT_USER, win32::to_wide(key).c_str(), win32::to_wide(value_name).c_str(), REG_SZ,
                        text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) throw win32::last_error("Unable to write the registry value " + value_name, status);
}

void remove_run_value(const std::string& key, const std::string& value_name) {
    HKEY opened = nullptr;
    const LSTATUS open_status =
        RegOpenKeyExW(HKEY_CURRENT_USER, win32::to_wide(key).c_str(), 0, KEY_SET_VALUE, &opened);
    // No key, no value: nothing to remove.
    if (open_status == ERROR_FILE_NOT_FOUND) return;
    if (open_status != ERROR_SUCCESS) throw win32::last_error("Unable to open the registry key " + key, open_status);
    const LSTATUS delete_status = RegDeleteValueW(opened, win32::to_wide(value_name).c_str());
    RegCloseKey(opened);
    if (delete_status != ERROR_SUCCESS && delete_status != ERROR_FILE_NOT_FOUND) {
        throw win32::last_error("Unable to delete the registry value " + value_name, delete_status);
    }
}

}  // namespace vistrel::platform
