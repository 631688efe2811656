#include "integration/windows_integration.hpp"

#include <cerrno>
#include <system_error>

#include "core/log.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"
#include "platform/run_key.hpp"
#include "platform/system.hpp"
#include "platform/window_host.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

constexpr const char* STARTUP_FAILED = "Unable to update Windows startup registration";

std::string utf8_path(const fs::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

void require_executable(const fs::path& executable) {
    if (executable.empty()) throw OsError(std::error_code(ENOENT, std::generic_category()), "Executable path unknown");
}

std::string rule_argument(std::string_view key, std::string_view value) {
    return std::string(key) + std::string(value);
}

// The error output, or the standard output when there is none, as the log shows it.
std::string tool_message(const platform::ToolResult& result) {
    const std::string& bytes = result.error_output.empty() ? result.output : result.error_output;
    return text::take(text::replace_invalid_utf8(bytes), FIREWALL_OUTPUT_LIMIT);
}

void remove_registered_run_value() { platform::remove_run_value(RUN_KEY, RUN_VALUE_NAME); }

}  // namespace

std::vector<std::string> firewall_delete_arguments(const FirewallRule& rule) {
    return {"advfirewall", "firewall", "delete", "rule", rule_argument("name=", rule.name)};
}

std::vector<std::string> firewall_add_arguments(const FirewallRule& rule) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            rule_argument("name=", rule.name),
            "dir=in",
            "action=allow",
            rule_argument("protocol=", rule.protocol),
            rule_argument("localport=", rule.local_ports),
            "profile=private,public",
            "remoteip=localsubnet",
            "enable=yes"};
}

std::vector<std::string> startup_task_create_arguments(const fs::path& executable) {
    const std::string command = "\"" + utf8_path(executable) + "\" " + BACKGROUND_SWITCH;
    return {"/Create", "/TN", STARTUP_TASK_NAME, "/TR", command, "/SC", "ONLOGON", "/RL", "HIGHEST", "/F"};
}

std::vector<std::string> startup_task_delete_arguments() { return {"/Delete", "/TN", STARTUP_TASK_NAME, "/F"}; }

WindowsIntegration::WindowsIntegration(WindowsTools tools, RunValueRemover remove_run_value)
    : _tools(std::move(tools)),
      _remove_run_value(remove_run_value ? std::move(remove_run_value) : RunValueRemover(remove_registered_run_value)) {}

bool WindowsIntegration::install_firewall_rules() const {
    const fs::path netsh = _tools.system32("netsh.exe");
    bool success = true;
    for (const FirewallRule& rule : FIREWALL_RULES) {
        platform::run_tool(netsh, firewall_delete_arguments(rule));  // there may be no such rule
        const platform::ToolResult added = platform::run_tool(netsh, firewall_add_arguments(rule));
        if (added.exit_code != 0) {
            success = false;
            log::error("Firewall rule failed name=%s code=%s output=%s", rule.name, added.exit_code,
                       tool_message(added));
        }
    }
    log::info("Firewall rule refresh success=%s", success);
    return success;
}

bool WindowsIntegration::set_start_with_windows(bool enabled, const fs::path& executable) const {
    try {
        _remove_run_value();
        const fs::path schtasks = _tools.system32("schtasks.exe");
        if (enabled) {
            require_executable(executable);
            return platform::run_tool(schtasks, startup_task_create_arguments(executable)).exit_code == 0;
        }
        const int code = platform::run_tool(schtasks, startup_task_delete_arguments()).exit_code;
        return code == 0 || code == 1;  // 1: there was no such task
    } catch (const std::system_error&) {
        log::error_with_cause(STARTUP_FAILED);
        return false;
    }
}

fs::path XdgAutostart::default_folder() {
    if (const fs::path config = env_value("XDG_CONFIG_HOME"); config.is_absolute()) return config / "autostart";
    const std::string home = env_value("HOME");
    if (home.empty()) throw OsError(std::error_code(ENOENT, std::generic_category()), "HOME is not set");
    return fs::path(home) / ".config" / "autostart";
}

bool XdgAutostart::set(bool enabled, const fs::path& executable) const {
    try {
        const fs::path entry = (_folder ? *_folder : default_folder()) / AUTOSTART_FILE_NAME;
        if (enabled) {
            require_executable(executable);
            write_file_atomically(entry, desktop_entry(executable));
            return true;
        }
        std::error_code ec;
        fs::remove(entry, ec);  // a missing entry is fine
        if (ec) throw OsError(ec, "Unable to remove " + entry.string());
        return true;
    } catch (const std::system_error&) {
        log::error_with_cause(STARTUP_FAILED);
        return false;
    }
}

std::string desktop_exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';  // "%%" is a literal percent, not a field code
        quoted += c;
    }
    quoted += '"';
    // Readers undo the string-value escapes before the quoting rule.
    std::string escaped;
    for (const char c : quoted) {
        switch (c) {
            case '\\': escaped += "\\\\"; break;
            case '\n': escaped += "\\n"; break;
            case '\t': escaped += "\\t"; break;
            case '\r': escaped += "\\r"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

std::string desktop_entry(const fs::path& executable) {
    return std::string("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=") +
           APP_NAME + "\nExec=" + desktop_exec_argument(utf8_path(executable)) + " " + BACKGROUND_SWITCH +
           "\nTerminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool install_firewall_rules() {
#ifdef _WIN32
    return WindowsIntegration(WindowsTools::from_environment()).install_firewall_rules();
#else
    return true;  // no managed firewall is assumed
#endif
}

bool _set_start_with_windows(bool enabled) {
#ifdef _WIN32
    return WindowsIntegration(WindowsTools::from_environment()).set_start_with_windows(enabled, platform::executable_path());
#else
    return XdgAutostart().set(enabled, platform::executable_path());
#endif
}

void _flash_taskbar(platform::WindowHost* window) {
    if (!window) return;
    try {
        if (window->is_visible()) window->set_urgent(true);
    } catch (const std::runtime_error&) {
        log::debug("Taskbar flashing is unavailable");
    }
}

}  // namespace vistrel
