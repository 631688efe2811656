// Ties to the desktop: the inbound firewall rules, start at logon and the taskbar flash.
//
// Owns nothing long-lived: each call runs its tools (netsh.exe, schtasks.exe), sets the current
// user's Run value or writes its file, and returns. Threads: install_firewall_rules runs once on the main thread before any port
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
// Every network profile: a classroom PC in a domain is on the domain profile, where a rule of the
// private and public profiles alone admits nothing. Senders are still only those of the subnet.
inline constexpr std::string_view FIREWALL_PROFILES = "any";
inline constexpr std::string_view FIREWALL_REMOTE_ADDRESSES = "localsubnet";
// The profile that the self-check names when it looks a rule up: a rule of every profile is
// listed for it, one of the private and public profiles alone is not.
inline constexpr std::string_view FIREWALL_PROBE_PROFILE = "domain";
// Characters of a failed tool's output that reach the log.
inline constexpr std::size_t FIREWALL_OUTPUT_LIMIT = 300;

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
// The current user's own start at logon: "<executable>" --background, started unelevated.
inline constexpr const char* RUN_VALUE_NAME = "Vistrel";
// Followed by a blank and the account's SID: each account has a logon task of its own.
inline constexpr const char* STARTUP_TASK_NAME = "Vistrel Receiver";
inline constexpr const char* BACKGROUND_SWITCH = "--background";
inline constexpr const char* AUTOSTART_FILE_NAME = "vistrel-receiver.desktop";
// Task Scheduler's normal priority (its own default, 7, is below normal and passes to every child).
inline constexpr int STARTUP_TASK_PRIORITY = 4;

// What became of a change of start at logon.
enum class StartupChange {
    done,     // start at logon now matches the wish
    failed,   // it does not (a tool failed, or rights were missing and no consent was asked for)
    refused,  // the user declined the consent prompt
};
// Whether a change may ask the user for consent when the program runs without administrator rights.
enum class Consent { ask, never };

// netsh.exe argument lists for one rule.
std::vector<std::string> firewall_delete_arguments(const FirewallRule& rule);
std::vector<std::string> firewall_add_arguments(const FirewallRule& rule);
// The logon task of the account `user_id` (its SID); OsError when the SID is unknown, as a name
// shared by accounts would let one account's switch replace or delete another's.
std::string startup_task_name(const std::string& user_id);
// schtasks.exe argument lists. The task is made from task XML (startup_task_xml) in `xml_file`.
std::vector<std::string> startup_task_create_arguments(const std::string& task_name, const std::filesystem::path& xml_file);
std::vector<std::string> startup_task_delete_arguments(const std::string& task_name);
// The task listed by name ("/FO LIST"); it exists when the tool ends with 0 and names it. A query
// not answered in STARTUP_QUERY_TIMEOUT_SECONDS is an OS error (the tool is ended).
inline constexpr int STARTUP_QUERY_TIMEOUT_SECONDS = 30;
std::vector<std::string> startup_task_query_arguments(const std::string& task_name);
// The logon task as Task Scheduler XML: at `user_id`'s logon, as that user with the highest run
// level, `executable` --background at normal priority; unlike the defaults of a task made on the
// command line, it is never stopped after a time limit and starts and keeps running on battery.
// UTF-8 text.
std::string startup_task_xml(const std::filesystem::path& executable, const std::string& user_id);
// The bytes of a task XML file as Task Scheduler writes them: UTF-16 LE after a byte-order mark.
std::string utf16_file_bytes(std::string_view utf8);
// The Run value's command: the executable in double quotes, then --background.
std::string run_value_command(const std::filesystem::path& executable);

// The Windows forms.
//
// Start at logon is the account's own and never needs another account's password:
// - an elevated administrator: the account's logon task (highest run level, so that the firewall
//   refresh at each start has its rights); its Run value is removed, so that one start remains;
// - an administrator running unelevated: the same task, made or deleted after the system's
//   consent prompt (an administrator is asked only to agree); a switch that changes nothing asks
//   nothing, and a Run value the account already has counts as on;
// - a standard user: the Run value alone, written and removed without any prompt (the consent
//   prompt would ask such a user for an administrator's password).
// Each account's task has a name of its own (its SID), so no account touches another's.
class WindowsIntegration {
public:
    // The current user's Run value: read (empty when not set), write and remove, each OsError on
    // failure; by default the platform's registry calls under RUN_KEY.
    struct RunValue {
        std::function<std::optional<std::string>()> read;
        std::function<void(const std::string& command)> write;
        std::function<void()> remove;
    };
    // The process's rights and the way to borrow them for one tool run; by default the platform's
    // (platform::process_is_elevated, process_may_elevate, run_with_consent, current_user_id).
    struct Rights {
        std::function<bool()> elevated;
        std::function<bool()> may_elevate;
        std::function<std::optional<int>(const std::filesystem::path&, const std::vector<std::string>&)> run_with_consent;
        std::function<std::string()> user_id;
    };
    explicit WindowsIntegration(WindowsTools tools, RunValue run_value = {}, Rights rights = {});

    // Deletes and adds each rule in FIREWALL_RULES; true when every add succeeded. A failed add
    // is logged and the refresh goes on; a netsh that cannot be started throws OsError. Without
    // administrator rights every add would fail: nothing is run, one line is logged, false.
    bool install_firewall_rules() const;
    // Switches this account's start at logon as the class comment says. With Consent::never a
    // change that needs the consent prompt is left undone (logged, failed). An OS error is logged
    // and gives failed.
    StartupChange change_start_with_windows(bool enabled, const std::filesystem::path& executable, Consent consent) const;
    // The same with Consent::ask; true when done.
    bool set_start_with_windows(bool enabled, const std::filesystem::path& executable) const;
    // Whether this account starts the program at logon now (its Run value or its logon task), for
    // the setting to show. What can be renewed without a prompt is renewed on the way: a Run value
    // naming another path, and, when elevated, the task. Empty (logged) when it cannot be read.
    std::optional<bool> start_with_windows_in_effect(const std::filesystem::path& executable) const;

private:
    bool _uses_task() const;
    bool _task_exists(const std::string& task_name) const;
    StartupChange _change_run_value(bool enabled, const std::filesystem::path& executable) const;
    StartupChange _change_task(bool enabled, const std::filesystem::path& executable, Consent consent) const;
    // The exit code of schtasks.exe creating or deleting the task, run directly or with the
    // user's consent; empty when the user declined.
    std::optional<int> _write_task(bool enabled, const std::filesystem::path& executable, bool elevated) const;
    std::optional<int> _run_schtasks(const std::vector<std::string>& arguments, bool elevated) const;

    WindowsTools _tools;
    RunValue _run_value;
    Rights _rights;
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
    // Whether the entry exists; empty (logged) when the folder cannot be known.
    std::optional<bool> is_set() const;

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
// Start at logon for this executable; callers store the setting only after true (done).
StartupChange change_start_with_windows(bool enabled, Consent consent);
bool _set_start_with_windows(bool enabled);
// Whether start at logon is on for this account now (Windows: WindowsIntegration's; Linux: the
// autostart entry exists); empty when it cannot be read. The tray's start sets the setting to it.
std::optional<bool> start_with_windows_in_effect();
// Draws the user's eye to the window when it is visible (not hidden in the tray): the window
// host's urgency hint, which on Windows is FlashWindowEx (FLASHW_ALL | FLASHW_TIMERNOFG, 6
// times, at the cursor blink rate). A failure gives only a DEBUG line. Null `window`: nothing.
void _flash_taskbar(platform::WindowHost* window);

}  // namespace vistrel
