// Small operating-system facilities behind one portable interface. Implementations:
// platform/posix/ (Linux) and platform/win32/ (Windows). Any thread unless noted.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vistrel::platform {

// OS-level thread name (Linux cuts it to 15 bytes) and the name in crash reports. On Linux the
// main thread keeps its OS name, which is the process's, and is named in crash reports only.
void set_os_thread_name(const std::string& name);
// A short identifier of the calling thread for threads the program did not name.
std::string current_thread_label();
long process_id();

// What the single-instance check found.
enum class InstanceCheck {
    only,            // no other instance: this process holds the claim until it ends
    ours_asked,      // this user's instance in this session runs and was asked to show its window
    ours_unreached,  // this user's instance runs but could not be asked
    elsewhere,       // an instance runs in another session or for another account (Windows)
};

// The claim to be the one instance on the PC. Linux: an exclusive flock on
// "vistrel-receiver-<uid>.lock" in XDG_RUNTIME_DIR (else the temp folder), and beside it the
// UNIX socket on which later starts of the user ask for the window. Windows: the named mutex
// Global\VistrelReceiver, and the auto-reset event Local\VistrelReceiver.Show.<user SID> in the
// session's own namespace, made before the mutex: a start that finds the mutex taken and the
// event already there knows the holder is this user's in this session and sets it (allowing the
// holder to take the foreground); without the event the holder is another account's or session's.
// Both are held until the process ends. Main thread, once.
InstanceCheck acquire_single_instance();

// Answers later starts of this user once acquire_single_instance() answered `only`: runs `show`
// on a thread of its own ("VistrelInstance") for each start that asks; destroying the object stops
// and joins that thread. Without a channel (it could not be made) nothing runs. Main thread.
class WindowRequests {
public:
    virtual ~WindowRequests() = default;
};
std::unique_ptr<WindowRequests> serve_window_requests(std::function<void()> show);

// Fatal-fault handler (segmentation fault, illegal instruction, arithmetic fault, abort): appends
// the stack traces of all threads to `crash_log`, which stays open for the process's life.
void install_crash_handler(std::FILE* crash_log);
// Makes the calling thread's stack reachable by the crash handler (called by log::set_thread_name).
void register_thread_for_crash_report(const std::string& name);

// True when this process runs with administrator rights (Windows: an elevated token; Linux: root).
bool process_is_elevated();
// True when the process runs with an administrator's filtered token (Windows: a member of
// Administrators, not elevated), so that the system's elevation prompt asks only for consent.
// False for a standard user, whom that prompt would ask for an administrator's password, and
// for an elevated process. Linux: false.
bool process_may_elevate();
// The account the process runs as, in the form the system's own tools take (Windows: the user's
// SID, "S-1-5-21-..."; Linux: the user name). Empty when it cannot be read.
std::string current_user_id();

// The program's arguments after its name, as UTF-8 (Windows: read wide from the command line,
// whatever the ANSI code page).
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Creates the machine-wide shared data folder (and its parents) unless it exists. Windows: with
// the rights of platform/win32/shared_folder_access.hpp: every account may make, read and delete
// its own files there and delete any file (a stale session.lock), no account may change another's
// files, make folders there or change the folder's rights. OsError on failure.
void create_shared_folder(const std::filesystem::path& folder);

// The installer's (elevated) step: the shared data folder made anew, or given those rights with
// the administrators as its owner (an older version's folder, one another account made), and
// emptied: what an earlier version or another account left there (an AirPlay runtime copy, a
// stale lock or answer) goes. Elsewhere the folder is created. OsError on failure.
void reset_shared_folder(const std::filesystem::path& folder);

// The folder of the running executable (the resource folder).
std::filesystem::path executable_dir();
std::filesystem::path executable_path();

}  // namespace vistrel::platform
