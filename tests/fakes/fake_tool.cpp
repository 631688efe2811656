// A stand-in for a system tool (netsh.exe, schtasks.exe, ...): tests copy or link it under the
// tool's name and steer it through the environment.
//
//   FAKE_TOOL_LOG     file to which one JSON line per run is appended:
//                     {"tool": <file name of argv[0]>, "args": [argv[1..]], "cwd": ..., "env": {...}}
//   FAKE_TOOL_EXIT    exit code (default 0)
//   FAKE_TOOL_STDOUT  bytes written to standard output
//   FAKE_TOOL_STDERR  bytes written to standard error
//   FAKE_TOOL_WHEN    when one argument equals this text, FAKE_TOOL_WHEN_EXIT, FAKE_TOOL_WHEN_STDOUT
//                     and FAKE_TOOL_WHEN_STDERR answer instead of the three above
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#define environ _environ  // the C runtime's copy; also built for Windows as netsh.exe/schtasks.exe under Wine
#else
extern char** environ;
#endif

namespace {

std::string env_text(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

void record(const std::vector<std::string>& argv) {
    const std::string log = env_text("FAKE_TOOL_LOG");
    if (log.empty()) return;
    nlohmann::ordered_json entry;
    entry["tool"] = std::filesystem::path(argv.front()).filename().string();
    entry["args"] = std::vector<std::string>(argv.begin() + 1, argv.end());
    entry["cwd"] = std::filesystem::current_path().string();
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (char** item = environ; item && *item; ++item) {
        const std::string text(*item);
        const auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    entry["env"] = env;
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void write_all(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv, argv + argc);
    record(arguments);

    std::string prefix = "FAKE_TOOL_";
    const std::string when = env_text("FAKE_TOOL_WHEN");
    for (std::size_t i = 1; !when.empty() && i < arguments.size(); ++i)
        if (arguments[i] == when) prefix = "FAKE_TOOL_WHEN_";

    write_all(stdout, env_text(prefix + "STDOUT"));
    write_all(stderr, env_text(prefix + "STDERR"));
    const std::string code = env_text(prefix + "EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
