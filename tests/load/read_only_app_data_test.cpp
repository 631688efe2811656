// The app data folder turned read-only under a running program, and a file standing where the
// folder should be. Root ignores permission bits, so the folder is made read-only by a read-only
// bind mount, inside a private mount namespace this test process enters first (nothing is
// mounted where the rest of the machine can see it).
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/errors.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "core/settings_store.hpp"
#include "player/player_hub.hpp"
#include "receiver/receiver_fixture.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/env_guard.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::testing;

namespace {

// Empty when this process now has a mount namespace of its own whose mounts stay in it; else why not.
std::optional<std::string> enter_private_mount_namespace() {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return std::nullopt;
}

// `folder` read-only while the object lives.
class ReadOnlyBind {
public:
    explicit ReadOnlyBind(const fs::path& folder) : _folder(folder) {
        const char* path = _folder.c_str();
        _mounted = ::mount(path, path, nullptr, MS_BIND, nullptr) == 0 &&
                   ::mount(nullptr, path, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyBind() { ::umount2(_folder.c_str(), MNT_DETACH); }
    ReadOnlyBind(const ReadOnlyBind&) = delete;
    ReadOnlyBind& operator=(const ReadOnlyBind&) = delete;
    bool mounted() const { return _mounted; }

private:
    fs::path _folder;
    bool _mounted = false;
};

std::string file_bytes(const fs::path& file) { return read_file(file).value_or("<unreadable>"); }

class ReadOnlyAppData : public ::testing::Test {
protected:
    void SetUp() override {
        if (const auto refused = enter_private_mount_namespace()) {
            if (*refused == std::string("unshare(CLONE_NEWNS): ") + std::strerror(EPERM))
                GTEST_SKIP() << "needs root for a mount namespace: " << *refused;
            FAIL() << *refused;  // EINVAL: threads were already running
        }
        folder = app_data_dir();
    }

    // What a save's failure must say: the read-only file system, and the file it tried to write.
    static void expect_clear_failure(const std::function<void()>& write, const std::string& label) {
        try {
            write();
            ADD_FAILURE() << label << ": the write succeeded on a read-only folder";
        } catch (const OsError& error) {
            EXPECT_EQ(error.code(), std::errc::read_only_file_system) << label << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find("settings.json"), std::string::npos) << label << ": " << error.what();
        }
    }

    TempDir root;
    EnvGuard local_app_data{"LOCALAPPDATA", (root / "local").string()};
    fs::path folder;
};

TEST_F(ReadOnlyAppData, EverySettingsWriteFailsClearlyAndWhatWasStoredStays) {
    {
        SettingsStore first;
        first.set_quality("ultra");
        first.set_receiver_name("Lab Screen");
        first.set_notification_sound(false);
    }
    fs::create_directory(folder / "fresh");
    const fs::path file = folder / "settings.json";
    const std::string stored = file_bytes(file);
    auto read_only = std::make_unique<ReadOnlyBind>(folder);
    ASSERT_TRUE(read_only->mounted()) << std::strerror(errno);

    SettingsStore store;  // an existing file loads without a write
    EXPECT_EQ(store.quality(), "ultra");
    EXPECT_EQ(store.receiver_name(), "Lab Screen");
    const std::vector<std::pair<const char*, std::function<void()>>> writes = {
        {"quality", [&] { store.set_quality("smooth"); }},
        {"receiver name", [&] { store.set_receiver_name("Hall Screen"); }},
        {"minimize to tray", [&] { store.set_minimize_to_tray(false); }},
        {"start with windows", [&] { store.set_start_with_windows(true); }},
        {"notification sound", [&] { store.set_notification_sound(true); }},
        {"save", [&] { store.save(); }},
        // a first start, with no file yet, cannot write its first file
        {"first start", [&] { SettingsStore fresh(folder / "fresh" / "settings.json"); }},
    };
    for (const auto& [label, write] : writes) expect_clear_failure(write, label);
    EXPECT_EQ(file_bytes(file), stored);
    EXPECT_FALSE(fs::exists(folder / "settings.json.tmp"));

    // Writable again, the next start finds everything that was stored before.
    read_only.reset();
    SettingsStore later;
    EXPECT_EQ(later.quality(), "ultra");
    EXPECT_EQ(later.receiver_name(), "Lab Screen");
    EXPECT_FALSE(later.notification_sound());
    EXPECT_EQ(later.machine_id(), Json::parse(stored)["machineId"]);
}

TEST_F(ReadOnlyAppData, ReceiverKeepsItsNameWhenItCannotBeSaved) {
    SettingsStore{}.set_receiver_name("Lab Screen");
    const std::string stored = file_bytes(folder / "settings.json");
    ReadOnlyBind read_only(folder);
    ASSERT_TRUE(read_only.mounted()) << std::strerror(errno);

    SettingsStore settings;
    PlayerHub hub(0);
    SessionArbiter arbiter(root / "shared");
    ConnectionApprovalManager approval(hub);
    AnnouncementLog announcements;
    ReceiverOptions options = loopback_options(announcements);
    options.list_interfaces = [] {
        return std::vector<InterfaceAddress>{{"WLAN", "192.168.1.20", "255.255.255.0", "192.168.1.255", false}};
    };
    VistrelReceiver receiver(hub, settings, arbiter, approval, options);
    receiver.start();
    const auto announced = announcements.events();

    expect_clear_failure([&] { receiver.set_receiver_name("Hall Screen"); }, "rename");
    EXPECT_EQ(receiver.receiver_name(), "Lab Screen");
    EXPECT_NE(receiver.discovery_line().find("\"name\":\"Lab Screen\""), std::string::npos) << receiver.discovery_line();
    EXPECT_EQ(announcements.events(), announced) << "nothing is announced under a name that was not saved";
    expect_clear_failure([&] { receiver.set_quality("original"); }, "quality");
    receiver.shutdown();
    EXPECT_EQ(file_bytes(folder / "settings.json"), stored);
}

TEST(AppDataFolderIsAFile, SettingsCannotStartAndSayWhy) {
    TempDir root;
    EnvGuard local_app_data("LOCALAPPDATA", (root / "local").string());
    fs::create_directories(root / "local");
    std::ofstream(root / "local" / "Vistrel") << "not a folder";
    try {
        SettingsStore store;
        ADD_FAILURE() << "a store without a folder";
    } catch (const OsError& error) {
        EXPECT_NE(std::string(error.what()).find((root / "local" / "Vistrel").string()), std::string::npos)
            << error.what();
    }
    EXPECT_EQ(file_bytes(root / "local" / "Vistrel"), "not a folder");
}

}  // namespace
