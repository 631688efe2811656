// SettingsStore: the per-user settings file settings.json and its typed accessors.
//
// Owns the settings map (known members first, unknown members kept after them in file order).
// Called from the main thread, page-call threads, the tray thread and receiver threads.
// Locks: `_lock`, a leaf except for the file write it covers; callers may hold network_lock
// (taken before it). Every write saves the whole file at once while holding `_lock`; a write whose
// save fails changes nothing in memory either.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"
#include "core/quality_profile.hpp"

namespace vistrel {

class SettingsStore {
public:
    // Loads `path` (default: settings.json in the app data folder); writes it at once when it
    // did not exist. Throws OsError when the folder or a first file cannot be written.
    explicit SettingsStore(std::optional<std::filesystem::path> path = std::nullopt);

    const std::filesystem::path& path() const { return _path; }

    std::string quality() const;
    // Throws InvalidValue("Unknown quality profile: <key>") for a key that names no profile.
    void set_quality(std::string_view key);
    std::string machine_id() const;
    std::string receiver_name() const;
    // Normalizes first; InvalidValue when it normalizes to nothing. Returns the stored name.
    std::string set_receiver_name(std::string_view value);
    bool minimize_to_tray() const;
    void set_minimize_to_tray(bool value);
    bool start_with_windows() const;
    void set_start_with_windows(bool value);
    bool notification_sound() const;
    void set_notification_sound(bool value);

    QualityProfile profile() const;
    // Writes the whole map to the file (atomically, through a ".tmp" file).
    void save();
    // A copy of the whole map, in file order.
    Json snapshot() const;

private:
    void _load();
    void _write(const char* member, Json value);
    bool _read_bool(const char* member, bool fallback) const;
    void _save_locked();

    std::filesystem::path _path;
    mutable std::mutex _lock;  // guards _map and the file
    Json _map;
};

}  // namespace vistrel
