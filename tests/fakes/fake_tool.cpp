// A stand-in for a system tool (netsh.exe, schtasks.exe, ...): tests copy or link it under the
// tool's name and steer it through the environment. Built for Linux and for Windows: Wine's own
// tools accept anything, so the Windows tests start this one, which records what it was given.
//
//   FAKE_TOOL_LOG        file to which one JSON line per run is appended:
//                        {"tool": <file name of argv[0]>, "args": [argv[1..]], "cwd": ..., "env": {...}}
//                        and on Windows "commandLine": the command line exactly as received
//   FAKE_TOOL_FILE_AFTER the argument after one equal to this text names a file whose bytes are
//                        recorded as "file" (hex), as the tool read it before the caller removed it
//   FAKE_TOOL_EXIT       exit code (default 0)
//   FAKE_TOOL_STDOUT     bytes written to standard output
//   FAKE_TOOL_STDERR     bytes written to standard error
//   FAKE_TOOL_WHEN       when one argument equals this text, FAKE_TOOL_WHEN_EXIT, FAKE_TOOL_WHEN_STDOUT
//                        and FAKE_TOOL_WHEN_STDERR answer instead of the three above
// All texts are UTF-8.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#else
extern char** environ;
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
std::string utf8(const wchar_t* wide) {
    const std::u8string text = fs::path(wide).u8string();
    return std::string(text.begin(), text.end());
}

fs::path utf8_path(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string env_text(const std::string& name) {
    const wchar_t* value = _wgetenv(utf8_path(name).wstring().c_str());
    return value ? utf8(value) : "";
}

std::vector<std::string> arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> argv;
    for (int i = 0; i < count; ++i) argv.push_back(utf8(wide[i]));
    LocalFree(wide);
    return argv;
}

void add_environment(nlohmann::ordered_json& env) {
    wchar_t* block = GetEnvironmentStringsW();
    for (const wchar_t* item = block; *item; item += wcslen(item) + 1) {
        const std::string text = utf8(item);
        const auto equals = text.find('=', 1);  // "=C:=C:\..." entries begin with '='
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    FreeEnvironmentStringsW(block);
}
#else
fs::path utf8_path(const std::string& text) { return fs::path(text); }

std::string env_text(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return value ? value : "";
}

void add_environment(nlohmann::ordered_json& env) {
    for (char** item = environ; item && *item; ++item) {
        const std::string text(*item);
        const auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
}
#endif

std::string text_of(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string hex_of_file(const std::string& name) {
    std::ifstream in(utf8_path(name), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (const unsigned char byte : bytes) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

void record(const std::vector<std::string>& argv) {
    const std::string log = env_text("FAKE_TOOL_LOG");
    if (log.empty()) return;
    nlohmann::ordered_json entry;
    entry["tool"] = text_of(utf8_path(argv.front()).filename());
    entry["args"] = std::vector<std::string>(argv.begin() + 1, argv.end());
#ifdef _WIN32
    entry["commandLine"] = utf8(GetCommandLineW());
#endif
    entry["cwd"] = text_of(fs::current_path());
    const std::string file_flag = env_text("FAKE_TOOL_FILE_AFTER");
    for (std::size_t i = 1; !file_flag.empty() && i + 1 < argv.size(); ++i)
        if (argv[i] == file_flag) entry["file"] = hex_of_file(argv[i + 1]);
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    add_environment(env);
    entry["env"] = env;
    std::ofstream out(utf8_path(log), std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
}

void write_all(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
    (void)argc;
    (void)argv;
    const std::vector<std::string> given = arguments();
#else
    const std::vector<std::string> given(argv, argv + argc);
#endif
    record(given);

    std::string prefix = "FAKE_TOOL_";
    const std::string when = env_text("FAKE_TOOL_WHEN");
    for (std::size_t i = 1; !when.empty() && i < given.size(); ++i)
        if (given[i] == when) prefix = "FAKE_TOOL_WHEN_";

    write_all(stdout, env_text(prefix + "STDOUT"));
    write_all(stderr, env_text(prefix + "STDERR"));
    const std::string code = env_text(prefix + "EXIT");
    return code.empty() ? 0 : std::atoi(code.c_str());
}
