// The current user's start-up value under the Windows Run key (HKEY_CURRENT_USER). Windows:
// the registry (platform/win32/); elsewhere there is no such key: nothing is read or written.
// Any thread; no locks.
#pragma once

#include <optional>
#include <string>

namespace vistrel::platform {

// The text of the value `value_name` under HKEY_CURRENT_USER\`key`; empty when there is no such
// key or value. OsError when it cannot be read (or is not text).
std::optional<std::string> read_run_value(const std::string& key, const std::string& value_name);
// Sets the value to `command` (REG_SZ), creating the key when missing. OsError on failure.
void write_run_value(const std::string& key, const std::string& value_name, const std::string& command);
// Deletes the value `value_name` under HKEY_CURRENT_USER\`key`; a missing value is fine.
// OsError when the key cannot be opened for setting values or the value cannot be deleted.
void remove_run_value(const std::string& key, const std::string& value_name);

}  // namespace vistrel::platform
