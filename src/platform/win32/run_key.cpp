#include "platform/run_key.hpp"

#include <windows.h>

#include "platform/win32/wide_text.hpp"

namespace vistrel::platform {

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
