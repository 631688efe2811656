// SessionArbiter: who owns the display, decided by the lock file `session.lock` that the receiver
// and the AirPlay server both obey. Whoever creates the file (create-new) owns the display until
// the file is removed; its text names the owner ("android", "airplay").
//
// Owns the Android claim of this process (`_android_owned`) and every file operation on the lock
// file made by the receiver. One arbiter per process, alive until the process ends.
// Threads: the Android connection threads (owner, claim_android, release_android), the threads
// that publish network statuses, the AirPlay supervisor, the tray and the self-check (owner), and
// the main thread at start (clear_stale).
// Locks: `_lock` is a leaf, held for the whole of each operation including its file access; the
// arbiter calls nothing else under it. Callers may hold theirs (the session server's active_lock,
// the network_lock) when they call in. Between processes only the create-new of the file decides.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "core/paths.hpp"

namespace vistrel {

inline constexpr const char* SESSION_LOCK_FILE_NAME = "session.lock";
inline constexpr const char* ANDROID_OWNER = "android";
inline constexpr const char* AIRPLAY_OWNER = "airplay";

class SessionArbiter {
public:
    // Creates `folder` with its parents (OsError on failure); touches no file.
    explicit SessionArbiter(const std::filesystem::path& folder = shared_data_dir());
    SessionArbiter(const SessionArbiter&) = delete;
    SessionArbiter& operator=(const SessionArbiter&) = delete;

    // Removes a lock file left by an earlier run, unless this process holds the Android claim.
    // OsError when the file exists and cannot be removed.
    void clear_stale();
    // True when the display is now owned by the caller's Android session; false when somebody
    // (this process included) already owns it. OsError when the file cannot be created or written
    // for another reason than its existence.
    bool claim_android();
    // Gives up this process's Android claim and removes the file; nothing without a claim.
    // OsError when the removal fails for another reason than the file's absence (the claim is
    // given up all the same).
    void release_android();
    // "android", "airplay", another owner's text, or empty when the display is free. Never fails.
    std::string owner() const;

    // Full path of session.lock; the AirPlay server is handed it at launch.
    const std::filesystem::path path;

private:
    std::string _read_owner() const;
    void _remove_file() const;

    mutable std::mutex _lock;  // guards _android_owned and every access to the lock file
    bool _android_owned = false;
};

}  // namespace vistrel
