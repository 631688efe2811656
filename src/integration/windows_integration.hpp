// Ties to the desktop: the inbound firewall rules, start at logon and the taskbar flash.
//
// Owns nothing long-lived: each call runs its tools (netsh.exe, schtasks.exe) or writes its file
// and returns. Threads: install_firewall_rules runs once on the main thread before any port
// opens; _set_start_with_windows runs on the main thread, the tray's thread or a page-call
// thread (no lock: two switches at once run two tools, the last to finish decides);
// _flash_taskbar runs on the thread that asks the user for approval. No lock is taken here.
//
// The Windows forms (WindowsIntegration) are portable code over platform/process, so that they
// run on Linux against stand-in tools in a fake SystemRoot; the free functions pick the form of
// the running system: on Linux the firewall refresh has nothing to do and start at logon is the
// XDG autostart entry (XdgAutostart).
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows_tools.hpp"

namespace vistrel {

namespace platform { class WindowHost; }

struct FirewallRule {
    std::string_view name;
    std::string_view protocol;
    std::string_view local_ports;
};

// Refreshed in this order; the self-check looks them up by name.
inline constexpr std::array<FirewallRule, 5> FIREWALL_RULES{{
    {"Vistrel Receiver TCP", "TCP", "45880"},
    {"Vistrel Discovery UDP", "UDP", "45879"},
    {"Vistrel mDNS UDP", "UDP", "5353"},
    {"Vistrel AirPlay TCP", "TCP", "47000-47002"},
    {"Vistrel AirPlay UDP", "UDP", "47000-47002"},
}};
// Characters of a failed tool's output that reach the log.
inline constexpr std::size_t FIREWALL_OUTPUT_LIMIT = 300;

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// Removed at every switch, so that start at logon goes through the scheduled task alone.
inline constexpr const char* RUN_VALUE_NAME = "Vistrel";
inline constexpr const char* STARTUP_TASK_NAME = "Vistrel Receiver";
inline constexpr const char* BACKGROUND_SWITCH = "--background";
inline constexpr const char* AUTOSTART_FILE_NAME = "vistrel-receiver.desktop";

// netsh.exe argument lists for one rule.
std::vector<std::string> firewall_delete_arguments(const FirewallRule& rule);
std::vector<std::string> firewall_add_arguments(const FirewallRule& rule);
// schtasks.exe argument lists; the task's command is one argument: "<executable>" --background.
std::vector<std::string> startup_task_create_arguments(const std::filesystem::path& executable);
std::vector<std::string> startup_task_delete_arguments();

// The Windows forms.
class WindowsIntegration {
public:
    using RunValueRemover = std::function<void()>;
    // `remove_run_value` deletes RUN_VALUE_NAME under RUN_KEY (OsError on failure); by default
    // the platform's registry call.
    explicit WindowsIntegration(WindowsTools tools, RunValueRemover remove_run_value = {});

    // Deletes and adds each rule in FIREWALL_RULES; true when every add succeeded. A failed add
    // is logged and the refresh goes on; a netsh that cannot be started throws OsError.
    bool install_firewall_rules() const;
    // Removes the Run value, then creates or deletes the logon task. True when the task now
    // matches `enabled`; an OS error is logged and gives false.
    bool set_start_with_windows(bool enabled, const std::filesystem::path& executable) const;

private:
    WindowsTools _tools;
    RunValueRemover _remove_run_value;
};

// The Linux form of start at logon: AUTOSTART_FILE_NAME in the XDG autostart folder.
class XdgAutostart {
public:
    // The folder is read from the environment at each call.
    XdgAutostart() = default;
    explicit XdgAutostart(std::filesystem::path folder) : _folder(std::move(folder)) {}
    // $XDG_CONFIG_HOME/autostart (when set and absolute), else ~/.config/autostart. OsError
    // without HOME.
    static std::filesystem::path default_folder();

    // Writes or removes the entry; true on success. An OS error is logged and gives false.
    bool set(bool enabled, const std::filesystem::path& executable) const;

private:
    std::optional<std::filesystem::path> _folder;
};

// The autostart entry for `executable`, started with --background.
std::string desktop_entry(const std::filesystem::path& executable);
// One argument of a desktop entry's Exec key: quoted, escaped for the Exec rules and then for a
// string value (so a backslash becomes four), "%" doubled.
std::string desktop_exec_argument(std::string_view argument);

// On Windows the firewall refresh of WindowsIntegration; elsewhere true, doing nothing.
bool install_firewall_rules();
// Start at logon for this executable; callers store the setting only after true.
bool _set_start_with_windows(bool enabled);
// Draws the user's eye to the window when it is visible (not hidden in the tray): the window
// host's urgency hint, which on Windows is FlashWindowEx (FLASHW_ALL | FLASHW_TIMERNOFG, 6
// times, at the cursor blink rate). A failure gives only a DEBUG line. Null `window`: nothing.
void _flash_taskbar(platform::WindowHost* window);

}  // namespace vistrel
