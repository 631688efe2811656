#include "core/settings_store.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

std::string new_machine_id() { return boost::uuids::to_string(boost::uuids::random_generator()()); }

// A stored value as text: strings as they are, integers as digits, other scalars as JSON text;
// null, arrays and objects give nothing usable.
std::string value_as_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number() || value.is_boolean()) return value.dump();
    return {};
}

// The parsed file, or empty when it is missing, unreadable or not a JSON object.
std::optional<Json> read_settings_file(const fs::path& path) {
    const std::optional<std::string> bytes = read_file(path);
    if (!bytes) return std::nullopt;
    if (bytes->starts_with("\xEF\xBB\xBF") || !text::is_valid_utf8(*bytes)) return std::nullopt;
    Json parsed = Json::parse(*bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

}  // namespace

SettingsStore::SettingsStore(std::optional<fs::path> path)
    : _path(path ? std::move(*path) : app_data_dir() / "settings.json") {
    _load();
}

void SettingsStore::_load() {
    std::error_code ec;
    const bool existed = fs::exists(_path, ec);

    _map = Json::object();
    _map["quality"] = std::string(DEFAULT_QUALITY);
    _map["machineId"] = new_machine_id();
    _map["receiverName"] = default_receiver_name();
    _map["minimizeToTray"] = true;
    _map["startWithWindows"] = false;
    _map["notificationSound"] = true;

    if (const std::optional<Json> stored = read_settings_file(_path)) {
        for (const auto& [key, value] : stored->items()) _map[key] = value;
    }
    if (!_map["quality"].is_string() || !is_profile_key(_map["quality"].get<std::string>()))
        _map["quality"] = std::string(DEFAULT_QUALITY);
    try {
        _map["receiverName"] = normalize_receiver_name(value_as_text(_map["receiverName"]));
    } catch (const InvalidValue&) {
        _map["receiverName"] = default_receiver_name();
    }
    if (!existed) _save_locked();
}

std::string SettingsStore::quality() const {
    std::lock_guard guard(_lock);
    const Json& value = _map["quality"];
    return value.is_string() ? value.get<std::string>() : std::string(DEFAULT_QUALITY);
}

void SettingsStore::set_quality(std::string_view key) {
    if (!is_profile_key(key)) throw InvalidValue("Unknown quality profile: " + std::string(key));
    _write("quality", std::string(key));
}

std::string SettingsStore::machine_id() const {
    std::lock_guard guard(_lock);
    return value_as_text(_map["machineId"]);
}

std::string SettingsStore::receiver_name() const {
    std::lock_guard guard(_lock);
    return value_as_text(_map["receiverName"]);
}

std::string SettingsStore::set_receiver_name(std::string_view value) {
    std::string normalized = normalize_receiver_name(value);
    _write("receiverName", normalized);
    return normalized;
}

bool SettingsStore::minimize_to_tray() const { return _read_bool("minimizeToTray", true); }
void SettingsStore::set_minimize_to_tray(bool value) { _write("minimizeToTray", value); }
bool SettingsStore::start_with_windows() const { return _read_bool("startWithWindows", false); }
void SettingsStore::set_start_with_windows(bool value) { _write("startWithWindows", value); }
bool SettingsStore::notification_sound() const { return _read_bool("notificationSound", true); }
void SettingsStore::set_notification_sound(bool value) { _write("notificationSound", value); }

QualityProfile SettingsStore::profile() const {
    return find_profile(quality()).value_or(QUALITY_PROFILES.front());
}

void SettingsStore::save() {
    std::lock_guard guard(_lock);
    _save_locked();
}

Json SettingsStore::snapshot() const {
    std::lock_guard guard(_lock);
    return _map;
}

void SettingsStore::_write(const char* member, Json value) {
    std::lock_guard guard(_lock);
    // Saved from a copy: a failed save leaves the map as the file has it.
    Json changed = _map;
    changed[member] = std::move(value);
    write_file_atomically(_path, file_json(changed));
    _map = std::move(changed);
}

bool SettingsStore::_read_bool(const char* member, bool fallback) const {
    std::lock_guard guard(_lock);
    const auto found = _map.find(member);
    return found == _map.end() ? fallback : json_truth(*found);
}

void SettingsStore::_save_locked() { write_file_atomically(_path, file_json(_map)); }

}  // namespace vistrel
