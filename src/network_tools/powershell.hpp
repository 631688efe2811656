// Running one of the receiver's PowerShell scripts and reading the JSON object it wrote, and the
// scripts themselves (compiled in from scripts/*.ps1).
//
// No state: each call starts its own powershell.exe and blocks the calling thread (any thread)
// until it ends or its time-out passes. No lock is taken.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "platform/windows_tools.hpp"
#include "core/json_text.hpp"
#include "network_tools/tool_output.hpp"
#include "platform/process.hpp"

// The scripts, each joined after scripts/common.ps1 at build time.
extern const std::string_view vistrel_network_status_script;
extern const std::string_view vistrel_hotspot_password_script;
extern const std::string_view vistrel_hotspot_control_script;

namespace vistrel {

inline const std::string_view& NETWORK_STATUS_SCRIPT = vistrel_network_status_script;
inline const std::string_view& HOTSPOT_PASSWORD_SCRIPT = vistrel_hotspot_password_script;
inline const std::string_view& HOTSPOT_CONTROL_SCRIPT = vistrel_hotspot_control_script;

inline constexpr std::chrono::seconds POWERSHELL_TIMEOUT{15};
// Tells the switch script what to do: "start" or "stop".
inline constexpr const char* HOTSPOT_ACTION_VARIABLE = "VISTREL_HOTSPOT_ACTION";

// <SystemRoot>/System32/WindowsPowerShell/v1.0/powershell.exe.
std::filesystem::path powershell_path(const WindowsTools& tools);

// Runs `script` as the one -Command argument of `powershell` (with -NoLogo -NoProfile
// -NonInteractive -ExecutionPolicy Bypass), this process's environment plus `environment`, and
// returns the JSON object its standard output holds. NetworkToolError:
// - it cannot be started or runs past `timeout` (then it is killed): "无法调用 Windows 网络服务";
// - a non-zero exit code: the last line of its error output (see last_error_line; `source`
//   says whether the standard output may stand in), or "Windows 网络服务返回错误";
// - the output is not a JSON object: "Windows 网络服务返回了无效结果".
Json _powershell_json(const std::filesystem::path& powershell, std::string_view script,
                      std::chrono::milliseconds timeout = POWERSHELL_TIMEOUT,
                      const platform::Environment& environment = {},
                      network_tools::ErrorSource source = network_tools::ErrorSource::ErrorOrStandardOutput);

}  // namespace vistrel
