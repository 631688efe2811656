#include "network_tools/powershell.hpp"

#include <system_error>

#include "core/text.hpp"
#include "network_tools/network_tool_error.hpp"

namespace vistrel {
namespace {

platform::ToolResult run_powershell(const std::filesystem::path& powershell, std::string_view script,
                                    std::chrono::milliseconds timeout, const platform::Environment& environment) {
    platform::ProcessOptions options;
    options.extra_environment = environment;
    const std::vector<std::string> arguments{"-NoLogo",         "-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                             "Bypass",          "-Command",   std::string(script)};
    try {
        return platform::run_tool(powershell, arguments, options, timeout);
    } catch (const std::system_error&) {
        throw NetworkToolError(network_text::SERVICE_UNAVAILABLE);
    }
}

}  // namespace

std::filesystem::path powershell_path(const WindowsTools& tools) {
    return tools.system32("WindowsPowerShell") / "v1.0" / "powershell.exe";
}

Json _powershell_json(const std::filesystem::path& powershell, std::string_view script, std::chrono::milliseconds timeout,
                      const platform::Environment& environment, network_tools::ErrorSource source) {
    const platform::ToolResult result = run_powershell(powershell, script, timeout, environment);
    if (result.timed_out) throw NetworkToolError(network_text::SERVICE_UNAVAILABLE);

    const std::string output = network_tools::script_text(result.output);
    if (result.exit_code != 0) {
        const std::string line =
            network_tools::last_error_line(output, network_tools::script_text(result.error_output), source);
        throw NetworkToolError(line.empty() ? network_text::SERVICE_ERROR : line);
    }
    Json answer = Json::parse(text::trim(output), nullptr, false);
    if (!answer.is_object()) throw NetworkToolError(network_text::INVALID_RESULT);
    return answer;
}

}  // namespace vistrel
