// The portable half of the process layer: one-shot tool runs and the Windows command-line rule.
#include "platform/process.hpp"

#include <system_error>

#include "core/text.hpp"

namespace vistrel::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::chrono::milliseconds> remaining_until(std::optional<Clock::time_point> deadline) {
    if (!deadline) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
    return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

void kill_and_collect(Process& process, ToolResult& result) {
    try {
        process.kill();
    } catch (const std::system_error&) {
        // it may have ended meanwhile; wait() tells
    }
    result.exit_code = process.wait().value_or(-1);
    result.timed_out = true;
}

void append_quoted(std::string& line, const std::string& argument) {
    const bool quote = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
    if (quote) line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a double quote.
        line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(quote ? backslashes * 2 : backslashes, '\\');
    if (quote) line += '"';
}

}  // namespace

ToolResult run_tool(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const ProcessOptions& options, std::optional<std::chrono::milliseconds> timeout) {
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    const auto process = start_process(program, arguments, options);

    ToolResult result;
    CapturedOutput captured = process->read_all(timeout);
    result.output = std::move(captured.output);
    result.error_output = std::move(captured.error_output);
    if (!captured.complete) {
        kill_and_collect(*process, result);
        return result;
    }
    if (const auto code = process->wait(remaining_until(deadline))) {
        result.exit_code = *code;
        return result;
    }
    kill_and_collect(*process, result);
    return result;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (const auto& argument : arguments) {
        if (!line.empty()) line += ' ';
        append_quoted(line, argument);
    }
    return line;
}

void OutputLines::drop_pending_line_feed(std::string& output) {
    if (_after_cr && !output.empty()) {
        if (output.front() == '\n') output.erase(0, 1);
        _after_cr = false;
    }
}

std::optional<std::string> OutputLines::take(std::string& output) {
    drop_pending_line_feed(output);
    const auto end = output.find_first_of("\r\n");
    if (end == std::string::npos) return std::nullopt;
    std::string line = text::replace_invalid_utf8(std::string_view(output).substr(0, end));
    std::size_t consumed = end + 1;
    if (output[end] == '\r') {
        if (end + 1 < output.size()) {
            if (output[end + 1] == '\n') ++consumed;
        } else {
            _after_cr = true;  // decide when more output arrives, without holding this line back
        }
    }
    output.erase(0, consumed);
    return line;
}

}  // namespace vistrel::platform
