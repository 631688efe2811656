// Loading settings.json: the input is written as the file, a SettingsStore loads it, saves it
// and a second store loads what the first saved.
// Properties: loading never throws for any file content; the accessors give a profile key and
// a UTF-8 receiver name; what a store saves loads back to the same map (the receiver name may
// lose a space the cut left at its end, as normalization trims it).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/names.hpp"
#include "core/quality_profile.hpp"
#include "core/settings_store.hpp"
#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace vistrel;
namespace fs = std::filesystem;

namespace {

// A folder of this process's own, removed at exit; in memory where the system offers it, as a
// disk's rename latency would dominate every run.
fs::path scratch_parent() {
    std::error_code ignored;
    return fs::is_directory("/dev/shm", ignored) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

struct ScratchFolder {
    fs::path path = scratch_parent() / ("vistrel-fuzz-settings-" + std::to_string(::getpid()));
    ScratchFolder() { fs::create_directories(path); }
    ~ScratchFolder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

const fs::path& settings_file() {
    static const ScratchFolder folder;
    static const fs::path file = folder.path / "settings.json";
    return file;
}

void write_input(const std::uint8_t* data, std::size_t size) {
    std::ofstream out(settings_file(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    fuzz::require(static_cast<bool>(out), "the input file is written");
}

void check_store(const SettingsStore& store) {
    fuzz::require(is_profile_key(store.quality()), "quality is a profile key");
    const std::string name = store.receiver_name();
    fuzz::require(!name.empty() && text::is_valid_utf8(name), "receiver name is non-empty UTF-8");
    fuzz::require(text::length(name) <= RECEIVER_NAME_LIMIT || name == default_receiver_name(),
                  "receiver name within its limit, or the uncut default");
    store.minimize_to_tray();
    store.start_with_windows();
    store.notification_sound();
    store.profile();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    write_input(data, size);
    SettingsStore first(settings_file());
    check_store(first);
    first.save();

    const SettingsStore second(settings_file());
    check_store(second);
    Json saved = first.snapshot();
    Json loaded = second.snapshot();
    fuzz::require(loaded["receiverName"] == normalize_receiver_name(saved["receiverName"].get<std::string>()),
                  "saved receiver name loads normalized");
    saved.erase("receiverName");
    loaded.erase("receiverName");
    fuzz::require(saved == loaded, "saved settings load back unchanged");
    return 0;
}
