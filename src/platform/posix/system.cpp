#include "platform/system.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <pwd.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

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

bool acquire_single_instance() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string folder = runtime && *runtime ? runtime : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    const std::string path = folder + "/vistrel-receiver-" + std::to_string(getuid()) + ".lock";
    // Deliberately never closed: the lock lasts as long as the process.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    return true;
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
void share_folder_with_users(const std::filesystem::path& folder) { create_folder(folder); }

bool process_is_elevated() { return geteuid() == 0; }

std::string current_user_id() {
    const passwd* user = getpwuid(geteuid());
    return user && user->pw_name ? std::string(user->pw_name) : std::string();
}

std::filesystem::path executable_dir() { return executable_path().parent_path(); }

}  // namespace vistrel::platform
