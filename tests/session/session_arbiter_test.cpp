#include "session/session_arbiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

class SessionArbiterTest : public ::testing::Test {
protected:
    const testing::TempDir _root;
    const fs::path _folder = _root.path() / "shared" / "Vistrel";
    SessionArbiter _arbiter{_folder};
};

TEST_F(SessionArbiterTest, ConstructionCreatesTheFolderAndTouchesNoFile) {
    EXPECT_TRUE(fs::is_directory(_folder));
    EXPECT_EQ(_arbiter.path, _folder / "session.lock");
    EXPECT_FALSE(fs::exists(_arbiter.path));
    EXPECT_EQ(_arbiter.owner(), "");
}

// A file left by somebody else: what owner() reads, that it blocks a claim whatever it holds,
// and that clear_stale removes it.
struct ForeignFileCase {
    const char* name;
    std::string content;
    std::string expected_owner;
};

void PrintTo(const ForeignFileCase& file_case, std::ostream* out) { *out << file_case.name; }

class ForeignLockFile : public SessionArbiterTest, public ::testing::WithParamInterface<ForeignFileCase> {};

TEST_P(ForeignLockFile, IsReadBlocksClaimsAndIsClearedAtStart) {
    write_bytes(_arbiter.path, GetParam().content);

    EXPECT_EQ(_arbiter.owner(), GetParam().expected_owner);
    EXPECT_FALSE(_arbiter.claim_android());
    EXPECT_EQ(read_file(_arbiter.path), GetParam().content) << "a refused claim must leave the file alone";

    _arbiter.clear_stale();
    EXPECT_FALSE(fs::exists(_arbiter.path));
    EXPECT_EQ(_arbiter.owner(), "");
    EXPECT_TRUE(_arbiter.claim_android());
}

INSTANTIATE_TEST_SUITE_P(
    Files, ForeignLockFile,
    ::testing::Values(ForeignFileCase{"airplay", "airplay", "airplay"},
                      ForeignFileCase{"android_from_earlier_run", "  android\r\n", "android"},
                      ForeignFileCase{"empty_reads_free", "", ""},
                      ForeignFileCase{"blank_reads_free", " \t\r\n", ""},
                      ForeignFileCase{"forty_letters_cut_to_32", std::string(20, 'a') + std::string(20, 'b'),
                                      std::string(20, 'a') + std::string(12, 'b')},
                      ForeignFileCase{"unknown_owner", "xyz", "xyz"},
                      ForeignFileCase{"non_ascii_bytes_skipped", "\xC3\xA9" "air\xFFplay\x80", "airplay"},
                      ForeignFileCase{"non_ascii_not_counted_in_32",
                                      std::string(40, '\xE4') + std::string(32, 'c') + "dd",
                                      std::string(32, 'c')}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionArbiterTest, ClaimWritesAndroidOnceAndRefusesASecondClaim) {
    EXPECT_TRUE(_arbiter.claim_android());
    EXPECT_FALSE(_arbiter.claim_android());
    EXPECT_EQ(read_file(_arbiter.path), "android");
    EXPECT_EQ(_arbiter.owner(), "android");

    _arbiter.release_android();
    EXPECT_FALSE(fs::exists(_arbiter.path));
    EXPECT_EQ(_arbiter.owner(), "");
    EXPECT_TRUE(_arbiter.claim_android()) << "a released display can be claimed again";
}

TEST_F(SessionArbiterTest, ReleaseWithoutClaimLeavesAForeignFile) {
    write_bytes(_arbiter.path, "airplay");
    _arbiter.release_android();
    EXPECT_EQ(read_file(_arbiter.path), "airplay");
    EXPECT_EQ(_arbiter.owner(), "airplay");
}

TEST_F(SessionArbiterTest, OwnClaimHoldsEvenWhenTheFileIsDeletedBehindOurBack) {
    ASSERT_TRUE(_arbiter.claim_android());
    fs::remove(_arbiter.path);
    EXPECT_EQ(_arbiter.owner(), "android");
    EXPECT_FALSE(_arbiter.claim_android());
    _arbiter.release_android();  // the file is already gone: no error
    EXPECT_EQ(_arbiter.owner(), "");
}

TEST_F(SessionArbiterTest, ClearStaleKeepsOurOwnClaim) {
    ASSERT_TRUE(_arbiter.claim_android());
    _arbiter.clear_stale();
    EXPECT_EQ(read_file(_arbiter.path), "android");
    EXPECT_EQ(_arbiter.owner(), "android");
}

TEST_F(SessionArbiterTest, ClearStaleWithoutAFileIsNoError) {
    EXPECT_NO_THROW(_arbiter.clear_stale());
}

TEST_F(SessionArbiterTest, CreateFailureOtherThanExistingFileIsAnOsErrorAndClaimsNothing) {
    fs::remove_all(_folder);
    EXPECT_THROW(_arbiter.claim_android(), OsError);
    EXPECT_EQ(_arbiter.owner(), "");
    fs::create_directories(_folder);
    EXPECT_TRUE(_arbiter.claim_android());
}

TEST_F(SessionArbiterTest, UnremovableLockIsAnOsErrorForClearStale) {
    // A non-empty folder in the file's place cannot be removed as a file.
    fs::create_directories(_arbiter.path / "inside");
    EXPECT_THROW(_arbiter.clear_stale(), OsError);
    EXPECT_EQ(_arbiter.owner(), "") << "an unreadable lock reads as free";
}

// Two arbiters on one folder stand for the receiver and the AirPlay server: create-new lets
// exactly one of many simultaneous claims win.
TEST_F(SessionArbiterTest, SimultaneousClaimsFromSeparateArbitersHaveOneWinner) {
    constexpr int CLAIMANTS = 8;
    std::vector<std::unique_ptr<SessionArbiter>> arbiters;
    for (int i = 0; i < CLAIMANTS; ++i) arbiters.push_back(std::make_unique<SessionArbiter>(_folder));
    std::atomic<int> winners{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& arbiter : arbiters)
        threads.emplace_back([&, a = arbiter.get()] {
            while (!go.load()) std::this_thread::yield();
            if (a->claim_android()) ++winners;
        });
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(read_file(arbiters[0]->path), "android");
}

TEST_F(SessionArbiterTest, DefaultFolderIsProgramDataElseTheAppDataFolder) {
    testing::EnvGuard local("LOCALAPPDATA", (_root.path() / "local").string());
    {
        testing::EnvGuard program_data("ProgramData", (_root.path() / "machine").string());
        EXPECT_EQ(SessionArbiter().path, _root.path() / "machine" / "Vistrel" / "session.lock");
        EXPECT_TRUE(fs::is_directory(_root.path() / "machine" / "Vistrel"));
    }
    testing::EnvGuard no_program_data("ProgramData", std::nullopt);
    EXPECT_EQ(SessionArbiter().path, _root.path() / "local" / "Vistrel" / "session.lock");
}

}  // namespace
}  // namespace vistrel
