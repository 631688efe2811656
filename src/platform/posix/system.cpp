#include "platform/system.hpp"

#include <execinfo.h>
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/paths.hpp"

namespace vistrel::platform {
namespace {

constexpr int MAX_THREADS = 256;
int dump_signal() { return SIGRTMIN + 3; }

struct ThreadSlot {
    std::atomic<pid_t> tid{0};
    char name[32] = {};
};
std::array<ThreadSlot, MAX_THREADS> g_threads;
std::atomic<int> g_crash_fd{-1};
std::atomic<int> g_dumps_done{0};
std::atomic<bool> g_crashing{false};

pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

void write_text(int fd, const char* text) {
    ssize_t ignored = ::write(fd, text, std::strlen(text));
    (void)ignored;
}

void write_number(int fd, long value) {
    char digits[24];
    int pos = sizeof digits;
    digits[--pos] = '\0';
    bool negative = value < 0;
    unsigned long magnitude = negative ? static_cast<unsigned long>(-value) : static_cast<unsigned long>(value);
    do {
        digits[--pos] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude && pos > 1);
    if (negative) digits[--pos] = '-';
    write_text(fd, digits + pos);
}

const char* name_of(pid_t tid) {
    for (auto& slot : g_threads)
        if (slot.tid.load() == tid) return slot.name;
    return "unnamed";
}

void dump_this_thread(int fd) {
    write_text(fd, "\nThread ");
    write_number(fd, current_tid());
    write_text(fd, " (");
    write_text(fd, name_of(current_tid()));
    write_text(fd, "):\n");
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, fd);
}

void on_dump_request(int) {
    const int fd = g_crash_fd.load();
    if (fd >= 0) dump_this_thread(fd);
    g_dumps_done.fetch_add(1);
}

void on_fatal_signal(int signal_number) {
    const int fd = g_crash_fd.load();
    if (fd >= 0 && !g_crashing.exchange(true)) {
        write_text(fd, "\n==== Fatal signal ");
        write_number(fd, signal_number);
        write_text(fd, " (");
        write_text(fd, strsignal(signal_number));
        write_text(fd, ") in process ");
        write_number(fd, getpid());
        write_text(fd, " at unix time ");
        write_number(fd, static_cast<long>(time(nullptr)));
        write_text(fd, " ====\nCrashing thread:");
        dump_this_thread(fd);
        write_text(fd, "\nOther threads:");
        const pid_t self = current_tid();
        int asked = 0;
        for (auto& slot : g_threads) {
            const pid_t tid = slot.tid.load();
            if (tid == 0 || tid == self) continue;
            if (syscall(SYS_tgkill, getpid(), tid, dump_signal()) == 0) ++asked;
        }
        // Wait up to a second for the others; each writes its own stack.
        for (int waited = 0; waited < 100 && g_dumps_done.load() < asked; ++waited) {
            struct timespec pause = {0, 10'000'000};
            nanosleep(&pause, nullptr);
        }
        write_text(fd, "\n==== End of report ====\n");
    }
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

}  // namespace

void set_os_thread_name(const std::string& name) {
    // The main thread's name is the process's (ps, top, pgrep): it keeps the executable's.
    if (current_tid() != getpid()) pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    register_thread_for_crash_report(name);
}

void register_thread_for_crash_report(const std::string& name) {
    // Frees the slot when the thread ends, so that long runs do not exhaust the table.
    struct Registration {
        int index = -1;
        ~Registration() {
            if (index >= 0) g_threads[static_cast<std::size_t>(index)].tid.store(0);
        }
    };
    thread_local Registration registration;
    const pid_t tid = current_tid();
    if (registration.index < 0) {
        for (std::size_t i = 0; i < g_threads.size(); ++i) {
            pid_t expected = 0;
            if (g_threads[i].tid.compare_exchange_strong(expected, tid)) {
                registration.index = static_cast<int>(i);
                break;
            }
        }
        if (registration.index < 0) return;  // table full: this thread goes unnamed in reports
    }
    ThreadSlot& slot = g_threads[static_cast<std::size_t>(registration.index)];
    std::strncpy(slot.name, name.c_str(), sizeof slot.name - 1);
}

std::string current_thread_label() { return std::to_string(current_tid()); }

long process_id() { return static_cast<long>(getpid()); }

namespace {

std::string instance_folder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* temp = std::getenv("TMPDIR");
    return runtime && *runtime ? runtime : (temp && *temp ? temp : "/tmp");
}

std::string instance_file(const char* extension) {
    return instance_folder() + "/vistrel-receiver-" + std::to_string(getuid()) + extension;
}

// The listening socket of the one instance, until serve_window_requests takes it.
std::atomic<int> g_request_socket{-1};
constexpr char SHOW_REQUEST[] = "show\n";

bool socket_address(const std::string& path, sockaddr_un& address) {
    address = {};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// Held under the flock, so a file left by an instance that died is ours to replace.
void open_request_socket() {
    sockaddr_un address;
    const std::string path = instance_file(".sock");
    if (!socket_address(path, address)) return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::unlink(path.c_str());
    const mode_t previous = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::listen(fd, 8) != 0) {
        ::close(fd);
        return;
    }
    g_request_socket.store(fd);
}

// Only a socket of this user's: in a shared temp folder another account could have put one there.
bool ask_running_instance() {
    sockaddr_un address;
    const std::string path = instance_file(".sock");
    struct stat status {};
    if (!socket_address(path, address) || ::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
        status.st_uid != getuid())
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool sent = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                      ::send(fd, SHOW_REQUEST, sizeof SHOW_REQUEST - 1, MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(sizeof SHOW_REQUEST - 1);
    ::close(fd);
    return sent;
}

// A request from a process of this user that says "show"; anything else is dropped.
bool is_show_request(int connection) {
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != getuid()) return false;
    timeval patience{1, 0};
    ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char text[sizeof SHOW_REQUEST] = {};
    std::size_t got = 0;
    while (got < sizeof SHOW_REQUEST - 1) {
        const ssize_t read = ::recv(connection, text + got, sizeof SHOW_REQUEST - 1 - got, 0);
        if (read <= 0) return false;
        got += static_cast<std::size_t>(read);
    }
    return std::memcmp(text, SHOW_REQUEST, sizeof SHOW_REQUEST - 1) == 0;
}

class SocketWindowRequests final : public WindowRequests {
public:
    SocketWindowRequests(int listener, std::function<void()> show)
        : _listener(listener), _show(std::move(show)), _thread([this] { _serve(); }) {}

    ~SocketWindowRequests() override {
        _stopping.store(true);
        ::shutdown(_listener, SHUT_RDWR);  // wakes accept()
        _thread.join();
        ::close(_listener);
    }

private:
    void _serve() {
        set_os_thread_name("VistrelInstance");
        while (!_stopping.load()) {
            const int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;  // shut down, or the socket is unusable: no more requests
            }
            const bool show = is_show_request(connection);
            ::close(connection);
            if (show && !_stopping.load()) _show();
        }
    }

    const int _listener;
    const std::function<void()> _show;
    std::atomic<bool> _stopping{false};
    std::thread _thread;  // last: runs on the members above
};

}  // namespace

InstanceCheck acquire_single_instance() {
    const std::string path = instance_file(".lock");
    // Deliberately never closed: the lock lasts as long as the process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return InstanceCheck::ours_unreached;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return ask_running_instance() ? InstanceCheck::ours_asked : InstanceCheck::ours_unreached;
    }
    open_request_socket();
    return InstanceCheck::only;
}

std::unique_ptr<WindowRequests> serve_window_requests(std::function<void()> show) {
    const int listener = g_request_socket.exchange(-1);
    if (listener < 0) return std::make_unique<WindowRequests>();
    return std::make_unique<SocketWindowRequests>(listener, std::move(show));
}

void install_crash_handler(std::FILE* crash_log) {
    g_crash_fd.store(fileno(crash_log));
    struct sigaction dump {};
    dump.sa_handler = on_dump_request;
    sigemptyset(&dump.sa_mask);
    dump.sa_flags = SA_RESTART;
    sigaction(dump_signal(), &dump, nullptr);

    // Load libgcc's unwinder now: backtrace() may allocate on its first call.
    void* warm_up[2];
    backtrace(warm_up, 2);

    struct sigaction fatal {};
    fatal.sa_handler = on_fatal_signal;
    sigemptyset(&fatal.sa_mask);
    fatal.sa_flags = SA_RESETHAND;
    for (int signal_number : {SIGSEGV, SIGILL, SIGFPE, SIGABRT, SIGBUS}) sigaction(signal_number, &fatal, nullptr);
}

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

void create_shared_folder(const std::filesystem::path& folder) { create_folder(folder); }
void reset_shared_folder(const std::filesystem::path& folder) { create_folder(folder); }

bool process_is_elevated() { return geteuid() == 0; }
bool process_may_elevate() { return false; }

std::string current_user_id() {
    const passwd* user = getpwuid(geteuid());
    return user && user->pw_name ? std::string(user->pw_name) : std::string();
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

}  // namespace vistrel::platform
