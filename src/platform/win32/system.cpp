// Windows: thread names through SetThreadDescription, the single-instance mutex, a crash handler
// that walks the stacks of every registered thread with DbgHelp, the taskbar flash and the beep.
#include "platform/system.hpp"

#include <windows.h>
#include <aclapi.h>
#include <dbghelp.h>
#include <io.h>
#include <sddl.h>
#include <shellapi.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/paths.hpp"
#include "core/version.hpp"
#include "platform/win32/attention.hpp"
#include "platform/win32/shared_folder_access.hpp"
#include "platform/win32/wide_text.hpp"

namespace vistrel::platform {
namespace {

constexpr int MAX_THREADS = 256;
constexpr int MAX_FRAMES = 64;

struct ThreadSlot {
    std::atomic<DWORD> id{0};
    char name[32] = {};
};
std::array<ThreadSlot, MAX_THREADS> g_threads;
std::atomic<HANDLE> g_crash_file{nullptr};
std::atomic<bool> g_crashing{false};

void write_text(HANDLE file, const char* text) {
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(std::strlen(text)), &written, nullptr);
}

void write_format(HANDLE file, const char* format, auto... values) {
    char line[512];
    std::snprintf(line, sizeof line, format, values...);
    write_text(file, line);
}

const char* name_of(DWORD id) {
    for (auto& slot : g_threads)
        if (slot.id.load() == id) return slot.name;
    return "unnamed";
}

// One frame per line: address, module and offset (resolvable with addr2line), symbol when known.
void write_frame(HANDLE file, DWORD64 address) {
    HMODULE module = nullptr;
    char module_path[MAX_PATH] = "?";
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCSTR>(address), &module)) {
        GetModuleFileNameA(module, module_path, sizeof module_path);
    }
    alignas(SYMBOL_INFO) char symbol_space[sizeof(SYMBOL_INFO) + 256] = {};
    auto* symbol = reinterpret_cast<SYMBOL_INFO*>(symbol_space);
    symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
    symbol->MaxNameLen = 255;
    DWORD64 displacement = 0;
    const bool named = SymFromAddr(GetCurrentProcess(), address, &displacement, symbol);
    write_format(file, "  0x%016llx %s+0x%llx %s\n", static_cast<unsigned long long>(address), module_path,
                 static_cast<unsigned long long>(address - reinterpret_cast<DWORD64>(module)), named ? symbol->Name : "");
}

void write_stack(HANDLE file, HANDLE thread, CONTEXT context) {
    STACKFRAME64 frame{};
    frame.AddrPC.Offset = context.Rip;
    frame.AddrPC.Mode = AddrModeFlat;
    frame.AddrFrame.Offset = context.Rbp;
    frame.AddrFrame.Mode = AddrModeFlat;
    frame.AddrStack.Offset = context.Rsp;
    frame.AddrStack.Mode = AddrModeFlat;
    for (int depth = 0; depth < MAX_FRAMES; ++depth) {
        if (!StackWalk64(IMAGE_FILE_MACHINE_AMD64, GetCurrentProcess(), thread, &frame, &context, nullptr,
                         SymFunctionTableAccess64, SymGetModuleBase64, nullptr) ||
            frame.AddrPC.Offset == 0) {
            break;
        }
        write_frame(file, frame.AddrPC.Offset);
    }
}

void write_thread_header(HANDLE file, DWORD id) { write_format(file, "\nThread %lu (%s):\n", id, name_of(id)); }

// Every other registered thread is suspended while its stack is read; the process is ending.
void write_other_threads(HANDLE file) {
    const DWORD self = GetCurrentThreadId();
    for (auto& slot : g_threads) {
        const DWORD id = slot.id.load();
        if (id == 0 || id == self) continue;
        HANDLE thread = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_INFORMATION, FALSE, id);
        if (thread == nullptr) continue;
        if (SuspendThread(thread) != static_cast<DWORD>(-1)) {
            CONTEXT context{};
            context.ContextFlags = CONTEXT_FULL;
            write_thread_header(file, id);
            if (GetThreadContext(thread, &context)) write_stack(file, thread, context);
            ResumeThread(thread);
        }
        CloseHandle(thread);
    }
}

void write_report(const char* fault, const CONTEXT& context) {
    HANDLE file = g_crash_file.load();
    if (file == nullptr || g_crashing.exchange(true)) return;
    write_format(file, "\n==== Fatal fault %s in process %lu ====\nCrashing thread:", fault, GetCurrentProcessId());
    write_thread_header(file, GetCurrentThreadId());
    write_stack(file, GetCurrentThread(), context);
    write_text(file, "\nOther threads:");
    write_other_threads(file);
    write_text(file, "\n==== End of report ====\n");
    FlushFileBuffers(file);
}

const char* fault_name(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "access violation";
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: return "illegal instruction";
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION: return "arithmetic fault";
        case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
        default: return "exception";
    }
}

LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* pointers) {
    write_report(fault_name(pointers->ExceptionRecord->ExceptionCode), *pointers->ContextRecord);
    return EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int) {
    CONTEXT context{};
    RtlCaptureContext(&context);
    write_report("abort", context);
    std::signal(SIGABRT, SIG_DFL);
    std::raise(SIGABRT);
}

using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);

// SetThreadDescription exists from Windows 10 1607 on; looked up at run time.
SetThreadDescriptionFunction thread_description_setter() {
    static const auto setter = reinterpret_cast<SetThreadDescriptionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    return setter;
}

}  // namespace

void set_os_thread_name(const std::string& name) {
    if (const auto setter = thread_description_setter()) setter(GetCurrentThread(), win32::to_wide(name).c_str());
    register_thread_for_crash_report(name);
}

// Frees a thread's slot when the thread ends, so that long runs do not exhaust the table. A
// fiber-local value's callback, not a thread_local's destructor: with mingw's emulated TLS the
// thread_local's storage can be freed before its destructor runs, which then writes at random.
void WINAPI free_thread_slot(void* slot) {
    if (slot) static_cast<ThreadSlot*>(slot)->id.store(0);
}

void register_thread_for_crash_report(const std::string& name) {
    static const DWORD slot_key = FlsAlloc(&free_thread_slot);
    const DWORD self = GetCurrentThreadId();
    ThreadSlot* held = nullptr;
    for (auto& slot : g_threads)
        if (slot.id.load() == self) held = &slot;
    for (std::size_t i = 0; !held && i < g_threads.size(); ++i) {
        DWORD expected = 0;
        if (g_threads[i].id.compare_exchange_strong(expected, self)) held = &g_threads[i];
    }
    if (!held) return;  // table full: this thread goes unnamed in reports
    if (slot_key != FLS_OUT_OF_INDEXES) FlsSetValue(slot_key, held);
    std::strncpy(held->name, name.c_str(), sizeof held->name - 1);
}

std::string current_thread_label() { return std::to_string(GetCurrentThreadId()); }

long process_id() { return static_cast<long>(GetCurrentProcessId()); }

namespace {

// The show event of this instance, until serve_window_requests takes it; open for the process's life.
std::atomic<HANDLE> g_show_event{nullptr};

// In the session's own namespace, and named for the account: only this user's starts in this
// session find it.
std::wstring show_event_name() { return L"Local\\VistrelReceiver.Show." + win32::to_wide(current_user_id()); }

class EventWindowRequests final : public WindowRequests {
public:
    EventWindowRequests(HANDLE show_event, std::function<void()> show)
        : _show_event(show_event), _stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)), _show(std::move(show)) {
        if (_stop) _thread = std::thread([this] { _serve(); });
    }
    ~EventWindowRequests() override {
        if (!_stop) return;
        SetEvent(_stop);
        _thread.join();
        CloseHandle(_stop);
    }

private:
    void _serve() {
        set_os_thread_name("VistrelInstance");
        const HANDLE events[] = {_stop, _show_event};
        while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) _show();
    }

    const HANDLE _show_event;
    const HANDLE _stop;
    const std::function<void()> _show;
    std::thread _thread;
};

}  // namespace

InstanceCheck acquire_single_instance() {
    // Made before the mutex, so that a holder in this session always has it while it holds the mutex.
    HANDLE show_event = CreateEventW(nullptr, FALSE, FALSE, show_event_name().c_str());
    const bool show_event_existed = show_event && GetLastError() == ERROR_ALREADY_EXISTS;
    // Deliberately never closed: the mutex lasts as long as the process.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, INSTANCE_MUTEX_NAME);
    // Access denied included: an instance of another account holds it.
    const bool taken = mutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS;
    if (!taken) {
        g_show_event.store(show_event);
        return InstanceCheck::only;
    }
    if (mutex) CloseHandle(mutex);
    if (!show_event) return InstanceCheck::ours_unreached;
    InstanceCheck found = InstanceCheck::elsewhere;
    if (show_event_existed) {
        // The user started us: the running window may come to the front.
        AllowSetForegroundWindow(ASFW_ANY);
        found = SetEvent(show_event) ? InstanceCheck::ours_asked : InstanceCheck::ours_unreached;
    }
    CloseHandle(show_event);
    return found;
}

std::unique_ptr<WindowRequests> serve_window_requests(std::function<void()> show) {
    const HANDLE show_event = g_show_event.exchange(nullptr);
    if (!show_event) return std::make_unique<WindowRequests>();
    return std::make_unique<EventWindowRequests>(show_event, std::move(show));
}

void install_crash_handler(std::FILE* crash_log) {
    g_crash_file.store(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(crash_log))));
    // Symbols and unwind tables are loaded now: the handler must not have to.
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    SymInitialize(GetCurrentProcess(), nullptr, TRUE);
    SetUnhandledExceptionFilter(on_unhandled_exception);
    std::signal(SIGABRT, on_abort);
}

namespace {

// The calling process's access token, for reading.
win32::UniqueHandle own_token() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    return win32::UniqueHandle(token);
}

}  // namespace

std::vector<std::string> command_line_arguments(int, char**) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int i = 1; wide && i < count; ++i) arguments.push_back(win32::to_utf8(wide[i]));
    if (wide) LocalFree(wide);
    return arguments;
}

namespace {

// SDDL as a descriptor, which the caller frees with LocalFree.
PSECURITY_DESCRIPTOR descriptor_of(const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        throw win32::last_error("Unable to describe the shared folder's rights");
    return descriptor;
}

struct LocalMemory {
    explicit LocalMemory(void* memory) : memory(memory) {}
    ~LocalMemory() { LocalFree(memory); }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;
    void* memory;
};

// The installer's privileges to take what another account owns; best effort (a right the token
// lacks stays off, and the step that needs it fails with its own error).
void enable_privilege(const wchar_t* name) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    TOKEN_PRIVILEGES privileges{1, {{{0, 0}, SE_PRIVILEGE_ENABLED}}};
    if (LookupPrivilegeValueW(nullptr, name, &privileges.Privileges[0].Luid))
        AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
    CloseHandle(token);
}

bool is_link(const std::filesystem::path& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// The folder itself, never what a link in its place points to; while the handle is open nobody
// can rename or delete it. Empty when it is a link or not a folder. (Both the handle and the
// path are asked: Wine tells a link only by its path.)
win32::UniqueHandle open_real_folder(const std::filesystem::path& folder) {
    win32::UniqueHandle handle(CreateFileW(folder.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION information{};
    if (!handle || !GetFileInformationByHandle(handle.get(), &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || is_link(folder))
        return {};
    return handle;
}

void set_security(HANDLE object, const std::wstring& sddl, const std::filesystem::path& path) {
    const LocalMemory descriptor(descriptor_of(sddl));
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    PSID owner = nullptr;
    GetSecurityDescriptorDacl(descriptor.memory, &present, &acl, &defaulted);
    GetSecurityDescriptorOwner(descriptor.memory, &owner, &defaulted);
    const DWORD result = SetSecurityInfo(object, SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                             PROTECTED_DACL_SECURITY_INFORMATION,
                                         owner, nullptr, acl, nullptr);
    if (result != ERROR_SUCCESS)
        throw win32::last_error("Unable to set the rights of folder " + path_to_utf8(path), result);
}

// A link (file or folder) goes itself, never what it points to: opened as the link, deleted as
// its handle closes.
void remove_entry(const std::filesystem::path& path, DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        win32::UniqueHandle(CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT |
                                            FILE_FLAG_DELETE_ON_CLOSE,
                                        nullptr));
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES)
            throw win32::last_error("Unable to remove the link " + path_to_utf8(path), ERROR_CANT_ACCESS_FILE);
        return;
    }
    const BOOL removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    if (!removed) throw win32::last_error("Unable to remove " + path_to_utf8(path));
}

// Everything in `folder`. A folder inside is first made the administrators' alone, so that no
// account can put a link into it while it is being emptied.
void empty_folder(const std::filesystem::path& folder) {
    WIN32_FIND_DATAW entry;
    HANDLE search = FindFirstFileW((folder / L"*").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::filesystem::path, DWORD>> entries;
    do {
        const std::wstring name = entry.cFileName;
        if (name != L"." && name != L"..") entries.emplace_back(folder / name, entry.dwFileAttributes);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
    for (const auto& [path, attributes] : entries) {
        if ((attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            if (const win32::UniqueHandle inner = open_real_folder(path)) {
                set_security(inner.get(), L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", path);
                empty_folder(path);
            }
        }
        remove_entry(path, attributes);
    }
}

}  // namespace

void create_shared_folder(const std::filesystem::path& folder) {
    if (std::filesystem::is_directory(folder)) return;
    if (folder.has_parent_path()) create_folder(folder.parent_path());
    const LocalMemory descriptor(descriptor_of(win32::SHARED_FOLDER_ACCESS));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor.memory, FALSE};
    if (!CreateDirectoryW(folder.c_str(), &attributes) && GetLastError() != ERROR_ALREADY_EXISTS)
        throw win32::last_error("Unable to create folder " + path_to_utf8(folder));
}

void reset_shared_folder(const std::filesystem::path& folder) {
    enable_privilege(L"SeTakeOwnershipPrivilege");
    enable_privilege(L"SeRestorePrivilege");
    enable_privilege(L"SeBackupPrivilege");
    // Another account may have put a link or a file in the folder's place (ProgramData lets every
    // account make entries); it goes, and the folder is made anew.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(attributes & FILE_ATTRIBUTE_DIRECTORY)))
        remove_entry(folder, attributes);
    create_shared_folder(folder);
    const win32::UniqueHandle handle = open_real_folder(folder);
    if (!handle)
        throw OsError(std::make_error_code(std::errc::not_a_directory),
                      "The shared folder " + path_to_utf8(folder) + " is not a folder of its own");
    set_security(handle.get(), std::wstring(L"O:BA") + win32::SHARED_FOLDER_ACCESS, folder);
    empty_folder(folder);
}

bool process_is_elevated() {
    const win32::UniqueHandle token = own_token();
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    return token && GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

bool process_may_elevate() {
    const win32::UniqueHandle token = own_token();
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    return token && GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &size) &&
           type == TokenElevationTypeLimited;
}

std::string current_user_id() {
    const win32::UniqueHandle token = own_token();
    DWORD size = 0;
    if (!token) return {};
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return {};
    const std::string sid = win32::to_utf8(text);
    LocalFree(text);
    return sid;
}

std::filesystem::path executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path);
        }
        path.resize(path.size() * 2);
    }
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

namespace win32 {

FLASHWINFO taskbar_flash_info(HWND window) {
    FLASHWINFO info{};
    info.cbSize = sizeof(FLASHWINFO);
    info.hwnd = window;
    info.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    info.uCount = 6;
    info.dwTimeout = 0;
    return info;
}

HWND first_visible_window() {
    HWND found = nullptr;
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            if (owner != GetCurrentProcessId() || !IsWindowVisible(window)) return TRUE;
            *reinterpret_cast<HWND*>(data) = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

bool flash_first_visible_window() {
    HWND window = first_visible_window();
    if (window == nullptr) return false;
    FLASHWINFO info = taskbar_flash_info(window);
    FlashWindowEx(&info);  // answers whether the window was active before, not whether it flashes
    return true;
}

void exclamation_beep() {
    if (!MessageBeep(MB_ICONEXCLAMATION)) throw last_error("Unable to play the exclamation sound");
}

}  // namespace win32
}  // namespace vistrel::platform
