// Starts a program under Wine with Windows environment variables of the test's choosing: Wine sets
// LOCALAPPDATA, ProgramData, TEMP and SystemRoot from its own registry, whatever the Unix side
// passes, and a Unix command line would reach Windows in the locale's code page. The variables and
// the program come from a UTF-8 file of NAME=VALUE lines (PROGRAM= names the program); the exit
// status is the program's. Usage: env_launcher.exe FILE
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::wstring wide(const std::string& utf8) {
    if (utf8.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
    return text;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) return 64;
    std::ifstream in(argv[1], std::ios::binary);
    std::wstring program;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        const std::wstring name = wide(line.substr(0, equals));
        const std::wstring value = wide(line.substr(equals + 1));
        if (name == L"PROGRAM")
            program = value;
        else
            SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    if (program.empty()) return 65;
    std::wstring command_line = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process))
        return 66;
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
