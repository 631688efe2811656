// Small operating-system facilities behind one portable interface. Implementations:
// platform/posix/ (Linux) and platform/win32/ (Windows). Any thread unless noted.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace vistrel::platform {

// OS-level thread name (Linux cuts it to 15 bytes) and the name in crash reports. On Linux the
// main thread keeps its OS name, which is the process's, and is named in crash reports only.
void set_os_thread_name(const std::string& name);
// A short identifier of the calling thread for threads the program did not name.
std::string current_thread_label();
long process_id();

// True when this process is the only running instance. Linux: an exclusive flock on
// "vistrel-receiver.lock" in XDG_RUNTIME_DIR (else the temp folder), held until the process ends.
// Windows: the named mutex Global\VistrelReceiver.
bool acquire_single_instance();

// Fatal-fault handler (segmentation fault, illegal instruction, arithmetic fault, abort): appends
// the stack traces of all threads to `crash_log`, which stays open for the process's life.
void install_crash_handler(std::FILE* crash_log);
// Makes the calling thread's stack reachable by the crash handler (called by log::set_thread_name).
void register_thread_for_crash_report(const std::string& name);

// The folder of the running executable (the resource folder).
std::filesystem::path executable_dir();
std::filesystem::path executable_path();

}  // namespace vistrel::platform
