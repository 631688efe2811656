#include "integration/windows_integration.hpp"

#include <cerrno>
#include <chrono>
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

WindowsIntegration::RunValue platform_run_value(WindowsIntegration::RunValue run_value) {
    if (!run_value.read) run_value.read = [] { return platform::read_run_value(RUN_KEY, RUN_VALUE_NAME); };
    if (!run_value.write)
        run_value.write = [](const std::string& command) { platform::write_run_value(RUN_KEY, RUN_VALUE_NAME, command); };
    if (!run_value.remove) run_value.remove = [] { platform::remove_run_value(RUN_KEY, RUN_VALUE_NAME); };
    return run_value;
}

std::string xml_text(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&apos;"; break;
            default: escaped += c;
        }
    }
    return escaped;
}

// A file the tool reads, removed again once the object goes (whatever the outcome).
class TemporaryFile {
public:
    TemporaryFile(fs::path path, std::string_view bytes) : _path(std::move(path)) { write_file_atomically(_path, bytes); }
    ~TemporaryFile() {
        std::error_code ignored;
        fs::remove(_path, ignored);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    const fs::path& path() const { return _path; }

private:
    fs::path _path;
};

WindowsIntegration::Rights platform_rights(WindowsIntegration::Rights rights) {
    if (!rights.elevated) rights.elevated = platform::process_is_elevated;
    if (!rights.may_elevate) rights.may_elevate = platform::process_may_elevate;
    if (!rights.run_with_consent) rights.run_with_consent = platform::run_with_consent;
    if (!rights.user_id) rights.user_id = platform::current_user_id;
    return rights;
}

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
            rule_argument("profile=", FIREWALL_PROFILES),
            rule_argument("remoteip=", FIREWALL_REMOTE_ADDRESSES),
            "enable=yes"};
}

std::string startup_task_name(const std::string& user_id) {
    if (user_id.empty()) throw OsError(std::error_code(ENOENT, std::generic_category()), "The account's SID is unknown");
    return std::string(STARTUP_TASK_NAME) + " " + user_id;
}

std::vector<std::string> startup_task_create_arguments(const std::string& task_name, const fs::path& xml_file) {
    return {"/Create", "/TN", task_name, "/XML", path_to_utf8(xml_file), "/F"};
}

std::vector<std::string> startup_task_delete_arguments(const std::string& task_name) {
    return {"/Delete", "/TN", task_name, "/F"};
}

std::vector<std::string> startup_task_query_arguments(const std::string& task_name) {
    return {"/Query", "/TN", task_name, "/FO", "LIST"};
}

std::string run_value_command(const fs::path& executable) {
    return "\"" + path_to_utf8(executable) + "\" " + BACKGROUND_SWITCH;
}

std::string startup_task_xml(const fs::path& executable, const std::string& user_id) {
    const std::string user = xml_text(user_id);
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n"
           "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\r\n"
           "  <RegistrationInfo>\r\n"
           "    <Description>" + xml_text(std::string(APP_NAME)) + "</Description>\r\n"
           "  </RegistrationInfo>\r\n"
           "  <Triggers>\r\n"
           "    <LogonTrigger>\r\n"
           "      <Enabled>true</Enabled>\r\n"
           "      <UserId>" + user + "</UserId>\r\n"
           "    </LogonTrigger>\r\n"
           "  </Triggers>\r\n"
           "  <Principals>\r\n"
           "    <Principal id=\"Author\">\r\n"
           "      <UserId>" + user + "</UserId>\r\n"
           "      <LogonType>InteractiveToken</LogonType>\r\n"
           "      <RunLevel>HighestAvailable</RunLevel>\r\n"
           "    </Principal>\r\n"
           "  </Principals>\r\n"
           "  <Settings>\r\n"
           "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\r\n"
           "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\r\n"
           "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\r\n"
           "    <AllowHardTerminate>true</AllowHardTerminate>\r\n"
           "    <StartWhenAvailable>false</StartWhenAvailable>\r\n"
           "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\r\n"
           "    <AllowStartOnDemand>true</AllowStartOnDemand>\r\n"
           "    <Enabled>true</Enabled>\r\n"
           "    <Hidden>false</Hidden>\r\n"
           "    <RunOnlyIfIdle>false</RunOnlyIfIdle>\r\n"
           "    <WakeToRun>false</WakeToRun>\r\n"
           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\r\n"
           "    <Priority>" + std::to_string(STARTUP_TASK_PRIORITY) + "</Priority>\r\n"
           "  </Settings>\r\n"
           "  <Actions Context=\"Author\">\r\n"
           "    <Exec>\r\n"
           "      <Command>" + xml_text(path_to_utf8(executable)) + "</Command>\r\n"
           "      <Arguments>" + BACKGROUND_SWITCH + "</Arguments>\r\n"
           "    </Exec>\r\n"
           "  </Actions>\r\n"
           "</Task>\r\n";
}

std::string utf16_file_bytes(std::string_view utf8) {
    std::string bytes = "\xFF\xFE";
    const auto unit = [&bytes](unsigned value) {
        bytes += static_cast<char>(value & 0xFF);
        bytes += static_cast<char>(value >> 8);
    };
    for (const char32_t code_point : text::to_code_points(utf8)) {
        if (code_point < 0x10000) {
            unit(code_point);
        } else {
            unit(0xD800 + ((code_point - 0x10000) >> 10));
            unit(0xDC00 + ((code_point - 0x10000) & 0x3FF));
        }
    }
    return bytes;
}

WindowsIntegration::WindowsIntegration(WindowsTools tools, RunValue run_value, Rights rights)
    : _tools(std::move(tools)), _run_value(platform_run_value(std::move(run_value))), _rights(platform_rights(std::move(rights))) {}

bool WindowsIntegration::install_firewall_rules() const {
    if (!_rights.elevated()) {
        // The installer adds the rules with the rights they need.
        log::info("Firewall rule refresh skipped: the program runs without administrator rights");
        return false;
    }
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
    return change_start_with_windows(enabled, executable, Consent::ask) == StartupChange::done;
}

StartupChange WindowsIntegration::change_start_with_windows(bool enabled, const fs::path& executable,
                                                            Consent consent) const {
    try {
        if (enabled) require_executable(executable);
        if (!_uses_task()) return _change_run_value(enabled, executable);
        return _change_task(enabled, executable, consent);
    } catch (const std::system_error&) {
        log::error_with_cause(STARTUP_FAILED);
        return StartupChange::failed;
    }
}

std::optional<bool> WindowsIntegration::start_with_windows_in_effect(const fs::path& executable) const {
    try {
        const std::optional<std::string> value = _run_value.read();
        if (value && !executable.empty() && *value != run_value_command(executable))
            _run_value.write(run_value_command(executable));  // the program was moved
        const bool task = _uses_task() && _task_exists(startup_task_name(_rights.user_id()));
        // Renewed where no prompt is needed, so that a moved program is still the one started.
        if (task && _rights.elevated() && !executable.empty()) _write_task(true, executable, true);
        return task || value.has_value();
    } catch (const std::system_error&) {
        log::error_with_cause("Unable to read Windows startup registration");
        return std::nullopt;
    }
}

bool WindowsIntegration::_uses_task() const { return _rights.elevated() || _rights.may_elevate(); }

bool WindowsIntegration::_task_exists(const std::string& task_name) const {
    const platform::ToolResult listed = platform::run_tool(_tools.system32("schtasks.exe"), startup_task_query_arguments(task_name),
                                                           {}, std::chrono::seconds(STARTUP_QUERY_TIMEOUT_SECONDS));
    // Asked at every start: a scheduler that does not answer must not hold the program up.
    if (listed.timed_out) throw OsError(std::make_error_code(std::errc::timed_out), "schtasks.exe did not answer");
    // The list form names the task whole; a tool that answers 0 to anything (Wine's) names none.
    return listed.exit_code == 0 && listed.output.find(task_name) != std::string::npos;
}

StartupChange WindowsIntegration::_change_run_value(bool enabled, const fs::path& executable) const {
    if (enabled)
        _run_value.write(run_value_command(executable));
    else
        _run_value.remove();
    return StartupChange::done;
}

StartupChange WindowsIntegration::_change_task(bool enabled, const fs::path& executable, Consent consent) const {
    const bool elevated = _rights.elevated();
    if (!enabled) _run_value.remove();
    if (!elevated) {
        // Asking for consent to change nothing would only annoy; a Run value is a start too.
        const bool on = _task_exists(startup_task_name(_rights.user_id())) || (enabled && _run_value.read());
        if (on == enabled) return StartupChange::done;
        if (consent == Consent::never) {
            log::info("Logon task left unchanged: the program runs without administrator rights");
            return StartupChange::failed;
        }
    }
    const std::optional<int> code = _write_task(enabled, executable, elevated);
    if (!code) return StartupChange::refused;
    const bool matches = *code == 0 || (!enabled && *code == 1);  // 1 on delete: there was no such task
    if (!matches) return StartupChange::failed;
    if (enabled) _run_value.remove();  // one start at logon, the task's
    return StartupChange::done;
}

std::optional<int> WindowsIntegration::_write_task(bool enabled, const fs::path& executable, bool elevated) const {
    const std::string user_id = _rights.user_id();
    const std::string task_name = startup_task_name(user_id);
    if (!enabled) return _run_schtasks(startup_task_delete_arguments(task_name), elevated);
    const TemporaryFile task(temp_dir() / ("vistrel-logon-task-" + std::to_string(platform::process_id()) + ".xml"),
                             utf16_file_bytes(startup_task_xml(executable, user_id)));
    return _run_schtasks(startup_task_create_arguments(task_name, task.path()), elevated);
}

std::optional<int> WindowsIntegration::_run_schtasks(const std::vector<std::string>& arguments, bool elevated) const {
    const fs::path schtasks = _tools.system32("schtasks.exe");
    if (elevated) return platform::run_tool(schtasks, arguments).exit_code;
    return _rights.run_with_consent(schtasks, arguments);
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
        if (ec) throw OsError(ec, "Unable to remove " + path_to_utf8(entry));
        return true;
    } catch (const std::system_error&) {
        log::error_with_cause(STARTUP_FAILED);
        return false;
    }
}

std::optional<bool> XdgAutostart::is_set() const {
    try {
        return fs::exists((_folder ? *_folder : default_folder()) / AUTOSTART_FILE_NAME);
    } catch (const std::system_error&) {
        log::error_with_cause("Unable to read Windows startup registration");
        return std::nullopt;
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
           APP_NAME + "\nExec=" + desktop_exec_argument(path_to_utf8(executable)) + " " + BACKGROUND_SWITCH +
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

StartupChange change_start_with_windows(bool enabled, Consent consent) {
#ifdef _WIN32
    return WindowsIntegration(WindowsTools::from_environment())
        .change_start_with_windows(enabled, platform::executable_path(), consent);
#else
    (void)consent;  // the autostart entry is the user's own file
    return XdgAutostart().set(enabled, platform::executable_path()) ? StartupChange::done : StartupChange::failed;
#endif
}

std::optional<bool> start_with_windows_in_effect() {
#ifdef _WIN32
    return WindowsIntegration(WindowsTools::from_environment()).start_with_windows_in_effect(platform::executable_path());
#else
    return XdgAutostart().is_set();
#endif
}

bool _set_start_with_windows(bool enabled) { return change_start_with_windows(enabled, Consent::ask) == StartupChange::done; }

void _flash_taskbar(platform::WindowHost* window) {
    if (!window) return;
    try {
        if (window->is_visible()) window->set_urgent(true);
    } catch (const std::runtime_error&) {
        log::debug("Taskbar flashing is unavailable");
    }
}

}  // namespace vistrel
