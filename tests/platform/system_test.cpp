// Thread names as the system shows them (Linux: /proc), and the single-instance claim.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <sys/syscall.h>
#include <unistd.h>

#include "platform/system.hpp"

namespace {

std::string comm_of(const std::string& proc_path) {
    std::ifstream in(proc_path + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

// The main thread's name is what ps, top and pgrep show for the process; other threads carry
// theirs, cut to the system's 15 bytes.
TEST(ThreadNames, MainThreadKeepsTheProcessNameOthersAreNamed) {
    const std::string process_name = comm_of("/proc/self");
    ASSERT_FALSE(process_name.empty());
    ASSERT_EQ(syscall(SYS_gettid), getpid()) << "the test must run on the main thread";

    vistrel::platform::set_os_thread_name("MainThread");
    EXPECT_EQ(comm_of("/proc/self"), process_name);

    std::string worker_name;
    std::thread worker([&worker_name] {
        vistrel::platform::set_os_thread_name("VistrelNetworkMonitor");
        worker_name = comm_of("/proc/thread-self");
    });
    worker.join();
    EXPECT_EQ(worker_name, "VistrelNetworkM");
}

}  // namespace

namespace {

// A second start of the same user reaches the first through the socket beside the lock: a request
// made before the first serves waits for it, each is answered once, and none after the first stops.
TEST(SingleInstance, ASecondStartAsksTheFirstForItsWindow) {
    using vistrel::platform::InstanceCheck;
    char folder[] = "/tmp/vistrel-instance-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const char* saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string previous = saved ? saved : "";
    setenv("XDG_RUNTIME_DIR", folder, 1);

    ASSERT_EQ(vistrel::platform::acquire_single_instance(), InstanceCheck::only);
    EXPECT_EQ(vistrel::platform::acquire_single_instance(), InstanceCheck::ours_asked);
    std::atomic<int> shown{0};
    auto requests = vistrel::platform::serve_window_requests([&shown] { ++shown; });
    EXPECT_EQ(vistrel::platform::acquire_single_instance(), InstanceCheck::ours_asked);
    for (int i = 0; i < 1000 && shown.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(shown.load(), 2);
    requests.reset();
    EXPECT_EQ(vistrel::platform::acquire_single_instance(), InstanceCheck::ours_unreached);
    EXPECT_EQ(shown.load(), 2);

    if (saved) setenv("XDG_RUNTIME_DIR", previous.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(folder);
}

}  // namespace
