#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/settings_store.hpp"
#include "support/env_guard.hpp"
#include "support/file_bytes.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vistrel::Json;
using vistrel::SettingsStore;
using vistrel::testing::EnvGuard;
using vistrel::testing::TempDir;
using vistrel::testing::read_bytes;

namespace {

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

const std::regex UUID_V4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

}  // namespace

TEST(SettingsStore, FirstStartWritesTheExactFileAndTheIdStaysStable) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    std::string id;
    {
        SettingsStore store(file);
        id = store.machine_id();
    }
    ASSERT_TRUE(std::regex_match(id, UUID_V4)) << id;
    const std::string expected = "{\r\n"
                                 "  \"quality\": \"auto\",\r\n"
                                 "  \"machineId\": \"" + id + "\",\r\n"
                                 "  \"receiverName\": \"" + vistrel::normalize_receiver_name(vistrel::default_receiver_name()) + "\",\r\n"
                                 "  \"minimizeToTray\": true,\r\n"
                                 "  \"startWithWindows\": false,\r\n"
                                 "  \"notificationSound\": true\r\n"
                                 "}";
    EXPECT_EQ(read_bytes(file), expected);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));

    SettingsStore again(file);
    EXPECT_EQ(again.machine_id(), id);
}

TEST(SettingsStore, UnknownMembersSurviveAWriteAfterTheKnownOnes) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_bytes(file, R"({"zeta": [1, {"b": 2}], "quality": "smooth", "alpha": "名字", "machineId": "m-1"})");
    SettingsStore store(file);
    store.set_notification_sound(false);

    const Json saved = Json::parse(read_bytes(file));
    std::vector<std::string> keys;
    for (const auto& [key, value] : saved.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"quality", "machineId", "receiverName", "minimizeToTray",
                                              "startWithWindows", "notificationSound", "zeta", "alpha"}));
    EXPECT_EQ(saved["zeta"], Json::parse(R"([1, {"b": 2}])"));
    EXPECT_EQ(saved["quality"], "smooth");
    // Non-ASCII is written as itself.
    EXPECT_NE(read_bytes(file).find("\"alpha\": \"名字\""), std::string::npos);
}

TEST(SettingsStore, MissingMachineIdChangesUntilTheFirstWrite) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_bytes(file, R"({"quality": "high"})");
    const std::string first = SettingsStore(file).machine_id();
    const std::string second = SettingsStore(file).machine_id();
    EXPECT_NE(first, second);
    EXPECT_EQ(read_bytes(file), R"({"quality": "high"})");  // nothing written at load

    std::string written;
    {
        SettingsStore store(file);
        store.set_quality("high");
        written = store.machine_id();
    }
    EXPECT_EQ(SettingsStore(file).machine_id(), written);
}

struct LoadCase {
    const char* name;
    std::string file;
    std::string quality;
    bool minimize_to_tray;
    std::string receiver_name;  // empty: the normalized default
};

std::ostream& operator<<(std::ostream& out, const LoadCase& c) { return out << c.name; }

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, ReadsAsExpectedAndLeavesTheFileAlone) {
    const LoadCase& c = GetParam();
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_bytes(file, c.file);
    SettingsStore store(file);
    EXPECT_EQ(store.quality(), c.quality);
    EXPECT_EQ(store.minimize_to_tray(), c.minimize_to_tray);
    const std::string expected_name =
        c.receiver_name.empty() ? vistrel::normalize_receiver_name(vistrel::default_receiver_name()) : c.receiver_name;
    EXPECT_EQ(store.receiver_name(), expected_name);
    EXPECT_EQ(read_bytes(file), c.file);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoad,
    ::testing::Values(
        LoadCase{"unknown_quality", R"({"quality": "4k"})", "auto", true, ""},
        LoadCase{"quality_not_a_string", R"({"quality": 3})", "auto", true, ""},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"quality\": \"ultra\"}", "auto", true, ""},
        LoadCase{"not_utf8", "{\"quality\": \"ultra\", \"x\": \"\xFF\"}", "auto", true, ""},
        LoadCase{"not_json", "{\"quality\": ", "auto", true, ""},
        LoadCase{"top_level_array", "[1, 2]", "auto", true, ""},
        LoadCase{"string_false_is_true", R"({"minimizeToTray": "false"})", "auto", true, ""},
        LoadCase{"zero_is_false", R"({"minimizeToTray": 0})", "auto", false, ""},
        LoadCase{"empty_string_is_false", R"({"minimizeToTray": ""})", "auto", false, ""},
        LoadCase{"null_is_false", R"({"minimizeToTray": null})", "auto", false, ""},
        LoadCase{"tab_and_spaces_in_name", "{\"receiverName\": \"  Meeting\\t   Room  \"}", "auto", true, "Meeting Room"},
        LoadCase{"integer_name", R"({"receiverName": 42})", "auto", true, "42"},
        LoadCase{"name_cut_to_32", R"({"receiverName": "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"})", "auto", true,
                 "abcdefghijklmnopqrstuvwxyzABCDEF"}),
    [](const auto& info) { return info.param.name; });

TEST(SettingsStore, BlankStoredNameFallsBackToTheUncutDefault) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    write_bytes(file, R"({"receiverName": "     "})");
    EXPECT_EQ(SettingsStore(file).receiver_name(), vistrel::default_receiver_name());
}

TEST(SettingsStore, WritesSaveAtOnceAndRejectBadValuesWithoutChange) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    SettingsStore store(file);

    store.set_quality("ultra");
    EXPECT_EQ(Json::parse(read_bytes(file))["quality"], "ultra");
    EXPECT_EQ(store.profile().key, "ultra");
    EXPECT_EQ(store.profile().bitrate, 14000000);

    try {
        store.set_quality("4k");
        FAIL() << "expected InvalidValue";
    } catch (const vistrel::InvalidValue& error) {
        EXPECT_STREQ(error.what(), "Unknown quality profile: 4k");
    }
    EXPECT_EQ(store.quality(), "ultra");

    EXPECT_THROW(store.set_receiver_name(" \t\u3000 "), vistrel::InvalidValue);
    EXPECT_EQ(store.set_receiver_name("  Room\t 2 "), "Room 2");
    EXPECT_EQ(Json::parse(read_bytes(file))["receiverName"], "Room 2");

    store.set_start_with_windows(true);
    EXPECT_TRUE(SettingsStore(file).start_with_windows());
}

// A failed write changes nothing: a later successful write must not persist a value that was
// never in effect (a name that was never announced).
TEST(SettingsStore, FailedSaveReachesTheWriterAndChangesNothing) {
    TempDir dir;
    const fs::path file = dir / "settings.json";
    SettingsStore store(file);
    const std::string name = store.receiver_name();
    // A folder where the temporary file should go makes the save fail.
    fs::create_directory(dir / "settings.json.tmp");
    EXPECT_THROW(store.set_notification_sound(false), std::system_error);
    EXPECT_THROW(store.set_receiver_name("Room 9"), std::system_error);
    EXPECT_TRUE(store.notification_sound());
    EXPECT_EQ(store.receiver_name(), name);

    fs::remove(dir / "settings.json.tmp");
    store.set_quality("smooth");
    const SettingsStore reread(file);
    EXPECT_TRUE(reread.notification_sound());
    EXPECT_EQ(reread.receiver_name(), name);
    EXPECT_EQ(reread.quality(), "smooth");
}

// A user's folder with a Chinese name and a space arrives whole (on Windows whatever the ANSI code
// page), for the data folder and the shared and temporary folders alike.
TEST(AppDataDir, FollowsLocalAppDataAndCreatesTheFolder) {
    TempDir dir;
    const fs::path local = dir.path() / vistrel::path_from_utf8("用户 张伟") / "AppData" / "Local";
    EnvGuard local_variable("LOCALAPPDATA", vistrel::path_to_utf8(local));
    EXPECT_EQ(vistrel::app_data_dir(), local / "Vistrel");
    EXPECT_TRUE(fs::is_directory(local / "Vistrel"));
    {
        EnvGuard shared("ProgramData", vistrel::path_to_utf8(dir.path() / vistrel::path_from_utf8("程序 数据")));
        EnvGuard temp("TEMP", vistrel::path_to_utf8(local / vistrel::path_from_utf8("临时")));
        EXPECT_EQ(vistrel::shared_data_dir(), dir.path() / vistrel::path_from_utf8("程序 数据") / "Vistrel");
        EXPECT_EQ(vistrel::temp_dir(), local / vistrel::path_from_utf8("临时"));
    }

    EnvGuard unset("LOCALAPPDATA", std::nullopt);
#ifdef _WIN32
    EnvGuard profile("USERPROFILE", (dir / "profile").string());
    EXPECT_EQ(vistrel::app_data_dir(), dir / "profile" / "Vistrel");
#else
    EnvGuard xdg("XDG_DATA_HOME", (dir / "xdg").string());
    EXPECT_EQ(vistrel::app_data_dir(), dir / "xdg" / "Vistrel");
#endif
}
