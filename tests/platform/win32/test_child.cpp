// The child program the Windows process tests start. Usage: vistrel_test_child MODE [ARG]...
//   args ARG...          writes each argument on a line of its own
//   exit CODE            ends with CODE
//   streams OUT ERR      writes OUT to standard output and ERR to standard error
//   env NAME             writes the value of the environment variable NAME ("<unset>" when unset)
//   sleep                waits for ever
//   orphan               starts itself with "sleep", writes that child's pid and ends
//   foreign-holder       holds only the global mutex, as an instance of another session does
//   mutex [hold]         writes "first" or "second, <how>": what the single-instance check answered;
//                        with hold, keeps the claim and writes "show" for each later start that asks
//   echo-input           writes each line of standard input back, prefixed "got "
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "core/version.hpp"
#include "platform/system.hpp"

namespace {

std::string utf8(const wchar_t* wide) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length > 0 ? length - 1 : 0), '\0');
    if (length > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), length, nullptr, nullptr);
    return text;
}

// The arguments as UTF-8, split by the C runtime's rules from the wide command line (the narrow
// argv holds the ANSI code page's approximation).
std::vector<std::string> utf8_arguments() {
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i) arguments.push_back(utf8(wide[i]));
    LocalFree(wide);
    return arguments;
}

}  // namespace

int main() {
    std::vector<std::string> texts = utf8_arguments();
    std::vector<char*> pointers;
    for (auto& text : texts) pointers.push_back(text.data());
    const int argc = static_cast<int>(pointers.size());
    char** argv = pointers.data();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "args") {
        for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    } else if (mode == "exit" && argc > 2) {
        return std::atoi(argv[2]);
    } else if (mode == "streams" && argc > 3) {
        std::fputs(argv[2], stdout);
        std::fflush(stdout);
        std::fputs(argv[3], stderr);
    } else if (mode == "env" && argc > 2) {
        const wchar_t* value = _wgetenv(std::wstring(argv[2], argv[2] + std::strlen(argv[2])).c_str());
        std::printf("%s\n", value ? utf8(value).c_str() : "<unset>");
    } else if (mode == "echo-input") {
        char line[256];
        while (std::fgets(line, sizeof line, stdin)) {
            std::printf("got %s", line);
            std::fflush(stdout);
        }
    } else if (mode == "sleep") {
        Sleep(INFINITE);
    } else if (mode == "orphan") {
        auto child = vistrel::platform::start_process(vistrel::platform::executable_path(), {"sleep"});
        std::printf("%ld\n", child->pid());
        std::fflush(stdout);
        ExitProcess(0);  // no destructor kills the child: only the job may end it
    } else if (mode == "foreign-holder") {
        // What an instance in another session or of another account leaves visible here: the global
        // mutex, without this session's show event.
        if (!CreateMutexW(nullptr, FALSE, vistrel::INSTANCE_MUTEX_NAME)) return 3;
        std::printf("holding\n");
        std::fflush(stdout);
        Sleep(INFINITE);
    } else if (mode == "mutex") {
        using vistrel::platform::InstanceCheck;
        const InstanceCheck found = vistrel::platform::acquire_single_instance();
        std::printf("%s\n", found == InstanceCheck::only         ? "first"
                            : found == InstanceCheck::ours_asked ? "second, asked"
                            : found == InstanceCheck::elsewhere  ? "second, elsewhere"
                                                                 : "second, unreached");
        std::fflush(stdout);
        if (argc > 2) {  // "mutex hold": keeps the mutex until killed, and says when it is asked to show
            auto requests = vistrel::platform::serve_window_requests([] {
                std::printf("show\n");
                std::fflush(stdout);
            });
            Sleep(INFINITE);
        }
    } else {
        std::fprintf(stderr, "unknown mode\n");
        return 2;
    }
    return 0;
}
