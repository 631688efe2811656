// Thread names as the system shows them (Linux: /proc).
#include <gtest/gtest.h>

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
