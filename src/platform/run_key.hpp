// The current user's start-up value under the Windows Run key (HKEY_CURRENT_USER). Windows:
// the registry (platform/win32/); elsewhere there is no such key and nothing happens.
// Any thread; no locks.
#pragma once

#include <string>

namespace vistrel::platform {

// Deletes the value `value_name` under HKEY_CURRENT_USER\`key`; a missing value is fine.
// OsError when the key cannot be opened for setting values or the value cannot be deleted.
void remove_run_value(const std::string& key, const std::string& value_name);

}  // namespace vistrel::platform
