// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, only the pipe ends (and the
// null device) inherited, every child in one kill-on-close job so that none outlives the program.
// Each pipe is drained by a thread of its own (anonymous pipes cannot be polled); the Process
// handle waits on what the drainers collected.
#include "platform/process.hpp"

#include <windows.h>

#include <shellapi.h>

#include <algorithm>
#include <condition_variable>
#include <cwctype>
#include <mutex>
#include <thread>
#include <utility>

#include "core/text.hpp"
#include "platform/win32/wide_text.hpp"

namespace vistrel::platform {
namespace {

using win32::UniqueHandle;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

constexpr DWORD READ_CHUNK = 64 * 1024;
constexpr UINT ENDED_BY_REQUEST = 1;

Deadline deadline_after(std::optional<std::chrono::milliseconds> timeout) {
    if (!timeout) return std::nullopt;
    return Clock::now() + *timeout;
}

DWORD wait_milliseconds(const Deadline& deadline) {
    if (!deadline) return INFINITE;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<DWORD>(std::min<long long>(left, 60'000));
}

// The job every child joins; closed by the system when the program ends, which ends the children.
HANDLE children_job() {
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        if (created == nullptr) throw win32::last_error("Unable to create the job object for child processes");
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            const DWORD error = GetLastError();
            CloseHandle(created);
            throw win32::last_error("Unable to configure the job object for child processes", error);
        }
        return created;
    }();
    return job;
}

// Windows compares environment names without regard to case.
bool same_name(const std::string& left, const std::string& right) {
    return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
        return std::towupper(static_cast<unsigned char>(a)) == std::towupper(static_cast<unsigned char>(b));
    });
}

Environment own_environment() {
    Environment env;
    const LPWCH block = GetEnvironmentStringsW();
    if (block == nullptr) return env;
    for (const wchar_t* entry = block; *entry; entry += std::wcslen(entry) + 1) {
        const std::string text = win32::to_utf8(entry);
        const auto equals = text.find('=');
        // Entries such as "=C:=C:\work" (per-drive folders) have an empty name.
        if (equals != std::string::npos && equals > 0) env.emplace(text.substr(0, equals), text.substr(equals + 1));
    }
    FreeEnvironmentStringsW(block);
    return env;
}

// NAME=VALUE entries, each ended by a NUL, the block ended by one more.
std::wstring environment_block(const ProcessOptions& options) {
    Environment env = options.environment ? *options.environment : own_environment();
    for (const auto& [name, value] : options.extra_environment) {
        std::erase_if(env, [&](const auto& entry) { return same_name(entry.first, name); });
        env[name] = value;
    }
    std::wstring block;
    for (const auto& [name, value] : env) {
        block += win32::to_wide(name + "=" + value);
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// A pipe of which one end goes to the child; both ends uninheritable until the start makes that
// end inheritable for exactly that one CreateProcessW call.
struct Pipe {
    UniqueHandle read_end;
    UniqueHandle write_end;
    Pipe() {
        HANDLE read = nullptr;
        HANDLE write = nullptr;
        if (!CreatePipe(&read, &write, nullptr, 0)) throw win32::last_error("Unable to create a pipe");
        read_end = UniqueHandle(read);
        write_end = UniqueHandle(write);
    }
};

UniqueHandle open_null_input() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    UniqueHandle null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null) throw win32::last_error("Unable to open the null device");
    return null;
}

// The attribute list that limits what the child inherits to `handles`.
class InheritList {
public:
    explicit InheritList(std::vector<HANDLE> handles) : _handles(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        _storage.resize(size);
        _list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(_storage.data());
        if (!InitializeProcThreadAttributeList(_list, 1, 0, &size)) throw win32::last_error("InitializeProcThreadAttributeList");
        if (!UpdateProcThreadAttribute(_list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, _handles.data(),
                                       _handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(_list);
            throw win32::last_error("UpdateProcThreadAttribute", error);
        }
    }
    ~InheritList() { DeleteProcThreadAttributeList(_list); }
    InheritList(const InheritList&) = delete;
    InheritList& operator=(const InheritList&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return _list; }

private:
    std::vector<HANDLE> _handles;
    std::vector<char> _storage;
    LPPROC_THREAD_ATTRIBUTE_LIST _list = nullptr;
};

// What the drainer threads collected; shared with them, so that a drainer still blocked on a pipe
// that a grandchild holds open may outlive the Process handle.
struct Collected {
    std::mutex lock;
    std::condition_variable changed;
    std::string output;
    std::string error_output;
    bool output_open = true;
    bool error_open = false;
};

void drain(UniqueHandle pipe, std::shared_ptr<Collected> collected, bool is_error) {
    std::string chunk(READ_CHUNK, '\0');
    for (;;) {
        DWORD got = 0;
        // A failure (the broken pipe once every writer has closed) ends the output.
        const bool read = ReadFile(pipe.get(), chunk.data(), READ_CHUNK, &got, nullptr) && got > 0;
        std::lock_guard guard(collected->lock);
        if (read) {
            (is_error ? collected->error_output : collected->output).append(chunk.data(), got);
        } else {
            (is_error ? collected->error_open : collected->output_open) = false;
        }
        collected->changed.notify_all();
        if (!read) return;
    }
}

class WindowsProcess final : public Process {
public:
    WindowsProcess(PROCESS_INFORMATION info, UniqueHandle output, UniqueHandle error_output, UniqueHandle input)
        : _process(info.hProcess),
          _pid(static_cast<long>(info.dwProcessId)),
          _collected(std::make_shared<Collected>()),
          _input(std::move(input)) {
        CloseHandle(info.hThread);
        _collected->error_open = static_cast<bool>(error_output);
        std::thread(drain, std::move(output), _collected, false).detach();
        if (error_output) std::thread(drain, std::move(error_output), _collected, true).detach();
    }

    ~WindowsProcess() override {
        std::lock_guard guard(_state_lock);
        if (!_exit_code_locked()) {
            TerminateProcess(_process.get(), ENDED_BY_REQUEST);
            WaitForSingleObject(_process.get(), INFINITE);
        }
    }

    long pid() const override { return _pid; }

    std::optional<std::string> read_line() override {
        std::unique_lock guard(_collected->lock);
        for (;;) {
            if (auto line = _lines.take(_collected->output)) return line;
            if (!_collected->output_open) {
                if (_collected->output.empty()) return std::nullopt;
                return text::replace_invalid_utf8(std::exchange(_collected->output, std::string()));
            }
            _collected->changed.wait(guard);
        }
    }

    CapturedOutput read_all(std::optional<std::chrono::milliseconds> timeout) override {
        const Deadline deadline = deadline_after(timeout);
        std::unique_lock guard(_collected->lock);
        const auto ended = [&] { return !_collected->output_open && !_collected->error_open; };
        CapturedOutput captured;
        if (deadline) {
            captured.complete = _collected->changed.wait_until(guard, *deadline, ended);
        } else {
            _collected->changed.wait(guard, ended);
        }
        _lines.drop_pending_line_feed(_collected->output);
        captured.output = std::exchange(_collected->output, std::string());
        captured.error_output = std::exchange(_collected->error_output, std::string());
        return captured;
    }

    std::optional<int> exit_code() override {
        std::lock_guard guard(_state_lock);
        return _exit_code_locked();
    }

    std::optional<int> wait(std::optional<std::chrono::milliseconds> timeout) override {
        const Deadline deadline = deadline_after(timeout);
        for (;;) {
            if (auto code = exit_code()) return code;
            if (deadline && Clock::now() >= *deadline) return std::nullopt;
            WaitForSingleObject(_process.get(), wait_milliseconds(deadline));
        }
    }

    // Windows has no polite request to a windowless program; both end it.
    void terminate() override { _end(); }
    void kill() override { _end(); }

    void write_input(const std::string& bytes) override {
        std::lock_guard guard(_input_lock);
        if (!_input) throw win32::last_error("The child has no input channel", ERROR_INVALID_HANDLE);
        std::size_t done = 0;
        while (done < bytes.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 20));
            if (!WriteFile(_input.get(), bytes.data() + done, chunk, &written, nullptr) || written == 0)
                throw win32::last_error("Unable to write to the child's input");
            done += written;
        }
    }

private:
    void _end() {
        std::lock_guard guard(_state_lock);
        if (_exit_code_locked()) return;
        if (!TerminateProcess(_process.get(), ENDED_BY_REQUEST) && !_exit_code_locked()) {
            throw win32::last_error("Unable to end child process");
        }
    }

    // Caller holds _state_lock.
    std::optional<int> _exit_code_locked() {
        if (WaitForSingleObject(_process.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(_process.get(), &code)) return -1;
        return static_cast<int>(code);
    }

    const UniqueHandle _process;
    const long _pid;
    std::shared_ptr<Collected> _collected;  // its lock guards the buffers
    OutputLines _lines;  // the reader's, used under _collected->lock
    std::mutex _state_lock;  // serialises ending the child with reading its status
    std::mutex _input_lock;  // guards writes to _input, a leaf
    UniqueHandle _input;     // our end of the child's standard input, or none
};

void make_inheritable(HANDLE handle) {
    if (!SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        throw win32::last_error("Unable to pass a pipe to the child");
    }
}

}  // namespace

std::unique_ptr<Process> start_process(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                       const ProcessOptions& options) {
    const std::string program_text = program.string();
    if (!program.is_absolute()) {
        throw win32::last_error("Program path is not absolute: " + program_text, ERROR_BAD_PATHNAME);
    }
    std::vector<std::string> argv{program_text};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::wstring command_line = win32::to_wide(windows_command_line(argv));
    std::wstring environment = environment_block(options);
    const std::wstring folder = options.working_directory.empty() ? std::wstring() : options.working_directory.wstring();

    Pipe output;
    std::optional<Pipe> error_output;
    if (!options.merge_error_output) error_output.emplace();
    // The input pipe's read end goes to the child, the write end stays ours.
    std::optional<Pipe> input;
    UniqueHandle null_input;
    if (options.input_pipe) {
        input.emplace();
        make_inheritable(input->read_end.get());
    } else {
        null_input = open_null_input();
    }
    const HANDLE input_end = input ? input->read_end.get() : null_input.get();
    HANDLE error_end = error_output ? error_output->write_end.get() : output.write_end.get();
    make_inheritable(output.write_end.get());
    if (error_output) make_inheritable(error_end);

    std::vector<HANDLE> inherited{input_end, output.write_end.get()};
    if (error_output) inherited.push_back(error_end);
    InheritList inherit_list(inherited);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input_end;
    startup.StartupInfo.hStdOutput = output.write_end.get();
    startup.StartupInfo.hStdError = error_end;
    startup.lpAttributeList = inherit_list.get();

    // Suspended until it is in the job, so that nothing it starts escapes the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        environment.data(), folder.empty() ? nullptr : folder.c_str(), &startup.StartupInfo, &info)) {
        throw win32::last_error("Unable to start " + program_text);
    }
    if (!AssignProcessToJobObject(children_job(), info.hProcess)) {
        const DWORD error = GetLastError();
        TerminateProcess(info.hProcess, ENDED_BY_REQUEST);
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        throw win32::last_error("Unable to put " + program_text + " into the job object", error);
    }
    ResumeThread(info.hThread);
    // Our copies of the child's ends go now: the output ends when the child's copies close.
    output.write_end.reset();
    if (error_output) error_output->write_end.reset();
    if (input) input->read_end.reset();
    return std::make_unique<WindowsProcess>(info, std::move(output.read_end),
                                            error_output ? std::move(error_output->read_end) : UniqueHandle(),
                                            input ? std::move(input->write_end) : UniqueHandle());
}

std::optional<int> run_with_consent(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const std::wstring file = program.wstring();
    const std::wstring parameters = win32::to_wide(windows_command_line(arguments));
    SHELLEXECUTEINFOW execute{};
    execute.cbSize = sizeof execute;
    execute.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    execute.lpVerb = L"runas";
    execute.lpFile = file.c_str();
    execute.lpParameters = parameters.c_str();
    execute.nShow = SW_HIDE;
    if (!ShellExecuteExW(&execute)) {
        const DWORD error = GetLastError();
        if (error == ERROR_CANCELLED) return std::nullopt;  // the user said no in the consent dialog
        throw win32::last_error("Unable to start " + win32::to_utf8(file) + " with the user's consent", error);
    }
    if (!execute.hProcess) throw win32::last_error("No process for " + win32::to_utf8(file), ERROR_INVALID_HANDLE);
    const win32::UniqueHandle child(execute.hProcess);
    WaitForSingleObject(child.get(), INFINITE);
    DWORD code = 0;
    if (!GetExitCodeProcess(child.get(), &code)) throw win32::last_error("Unable to read the exit code");
    return static_cast<int>(code);
}

}  // namespace vistrel::platform
