// The front end's platform layer (see frontend_platform.hpp): a POSIX branch and a Windows branch.
// Main thread, except the stop handlers: POSIX signal handlers only store into a lock-free atomic;
// the Windows control handler and parent watcher store into it and wait on `stopped_lock`.
#include "frontend_platform.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#else
#include <csignal>
#include <ifaddrs.h>
#include <sys/utsname.h>
#ifdef __linux__
#include <netpacket/packet.h>
#endif
#endif

namespace frontend {
namespace {

std::atomic<bool> stop_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set from a signal handler");

std::string hardware_address_text(const unsigned char* octets) {
    char text[18];
    std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", octets[0], octets[1], octets[2], octets[3],
                  octets[4], octets[5]);
    return text;
}

std::string without_dot_local(std::string name) {
    const std::size_t suffix = name.find(".local");
    if (suffix != std::string::npos) name.erase(suffix);
    return name;
}

}  // namespace

bool stop_requested() { return stop_flag.load(); }

#ifdef _WIN32

namespace {

// The console close and log-off events end the process once the handler returns: it waits for
// the clean end, but not longer than Windows allows a handler (5 s for CTRL_CLOSE_EVENT).
constexpr auto HANDLER_WAIT = std::chrono::seconds(4);

std::mutex stopped_lock;  // guards `stopped`
std::condition_variable stopped_changed;
bool stopped = false;

std::string utf8_from_wide(const wchar_t* wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return "";
    std::string out(static_cast<std::size_t>(bytes - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), bytes, nullptr, nullptr);
    return out;
}

void request_stop_and_wait() {
    stop_flag.store(true);
    std::unique_lock guard(stopped_lock);
    stopped_changed.wait_for(guard, HANDLER_WAIT, [] { return stopped; });
}

BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        request_stop_and_wait();
        return TRUE;
    default:
        return FALSE;
    }
}

DWORD parent_process_id() {
    const DWORD own = GetCurrentProcessId();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == own) {
            parent = entry.th32ParentProcessID;
            break;
        }
    }
    CloseHandle(snapshot);
    return parent;
}

ULONGLONG creation_time(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// A process id is reused once its process has ended: a "parent" younger than this process is
// another program, and the real parent is gone already.
HANDLE open_parent() {
    const DWORD parent_id = parent_process_id();
    if (parent_id == 0) return nullptr;
    HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_id);
    if (!parent) return nullptr;
    if (creation_time(parent) > creation_time(GetCurrentProcess())) {
        CloseHandle(parent);
        stop_flag.store(true);
        return nullptr;
    }
    return parent;
}

void watch_parent() {
    HANDLE parent = open_parent();
    if (!parent) return;
    std::thread([parent] {
        WaitForSingleObject(parent, INFINITE);
        CloseHandle(parent);
        stop_flag.store(true);
    }).detach();
}

}  // namespace

std::vector<std::string> utf8_arguments(int, char**) {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return arguments;
    for (int i = 1; i < count; ++i) arguments.push_back(utf8_from_wide(wide[i]));
    LocalFree(wide);
    return arguments;
}

// Up Ethernet or Wi-Fi adapters with a six-byte address, as UxPlay picks them.
std::string system_hardware_address() {
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer(size);
    auto* adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    ULONG result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
    if (result == ERROR_BUFFER_OVERFLOW) {
        buffer.resize(size);
        adapters = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
        result = GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, adapters, &size);
    }
    if (result != NO_ERROR) return "";
    for (auto* adapter = adapters; adapter; adapter = adapter->Next) {
        const bool wired_or_wireless =
            adapter->IfType == IF_TYPE_ETHERNET_CSMACD || adapter->IfType == IF_TYPE_IEEE80211;
        if (adapter->PhysicalAddressLength == 6 && wired_or_wireless && adapter->OperStatus == IfOperStatusUp) {
            return hardware_address_text(adapter->PhysicalAddress);
        }
    }
    return "";
}

std::string host_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = L"";
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) return "";
    return without_dot_local(utf8_from_wide(name));
}

bool start_sockets() {
    WSADATA data;
    const int error = WSAStartup(MAKEWORD(2, 2), &data);
    // WSAStartup answers with its error instead of setting it: kept for last_socket_error_text.
    if (error != 0) WSASetLastError(error);
    return error == 0;
}

void stop_sockets() { WSACleanup(); }

std::string last_socket_error_text() {
    const int error = WSAGetLastError();
    wchar_t text[512] = {};
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                        static_cast<DWORD>(error), 0, text, 512, nullptr);
    std::string out = length > 0 ? utf8_from_wide(text) : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
    return (out.empty() ? "socket error" : out) + " (" + std::to_string(error) + ")";
}

void prepare_output() {
    SetConsoleOutputCP(CP_UTF8);
    std::setvbuf(stdout, nullptr, _IONBF, 0);  // Windows has no line buffering: each line is written whole
}

void watch_stop_requests() {
    SetConsoleCtrlHandler(on_console_event, TRUE);
    watch_parent();
}

void confirm_stopped() {
    {
        std::lock_guard guard(stopped_lock);
        stopped = true;
    }
    stopped_changed.notify_all();
}

#else

namespace {

void on_stop_signal(int) { stop_flag.store(true); }

}  // namespace

std::vector<std::string> utf8_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

// The first interface with a link-layer address that is not all zero (the loopback's is).
std::string system_hardware_address() {
    std::string found;
#ifdef __linux__
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) return found;
    for (ifaddrs* entry = interfaces; entry && found.empty(); entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        if (link->sll_halen != 6) continue;
        static const unsigned char zero[6] = {};
        if (std::memcmp(link->sll_addr, zero, 6) != 0) found = hardware_address_text(link->sll_addr);
    }
    freeifaddrs(interfaces);
#endif
    return found;
}

std::string host_name() {
    utsname names{};
    if (uname(&names) != 0) return "";
    return without_dot_local(names.nodename);
}

bool start_sockets() { return true; }

std::string last_socket_error_text() {
    const int error = errno;
    return std::string(std::strerror(error)) + " (" + std::to_string(error) + ")";
}

void stop_sockets() {}

void prepare_output() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

// SIGPIPE: a client that closed its socket must not end the server when it is written to.
void watch_stop_requests() {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal_number, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

void confirm_stopped() {}

#endif

}  // namespace frontend
