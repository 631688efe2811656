// The shared data folder's rights under Wine, as far as Wine keeps them: every member of Users may
// change and remove what the folder holds (and inherits that to all inside), so that a stale
// session.lock left by one Windows account never stops the next account's start.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/paths.hpp"
#include "platform/system.hpp"
#include "support/temp_dir.hpp"

namespace vistrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr DWORD MODIFY = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;

// The rights `sid` is allowed on `path` by an ACE that passes them on to subfolders and files.
DWORD inherited_rights_of(const fs::path& path, PSID sid, bool& passed_on) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return 0;
    DWORD rights = 0;
    passed_on = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* ace = nullptr;
        if (!GetAce(dacl, i, &ace)) continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE || !EqualSid(&allowed->SidStart, sid)) continue;
        rights |= allowed->Mask;
        const BYTE both = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
        if ((allowed->Header.AceFlags & both) == both) passed_on = true;
    }
    LocalFree(descriptor);
    return rights;
}

TEST(SharedFolder, EveryUserMayChangeAndRemoveWhatItHolds) {
    testing::TempDir parent;
    const fs::path folder = parent.path() / path_from_utf8("程序 数据") / "Vistrel";
    create_shared_folder(folder);
    ASSERT_TRUE(fs::is_directory(folder));

    BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof users;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size));
    bool passed_on = false;
    EXPECT_EQ(inherited_rights_of(folder, users, passed_on) & MODIFY, MODIFY);
    EXPECT_TRUE(passed_on);

    // A file made inside takes the rule along: Users may delete it.
    std::ofstream(folder / "session.lock") << "android";
    EXPECT_EQ(inherited_rights_of(folder / "session.lock", users, passed_on) & DELETE, static_cast<DWORD>(DELETE));

    EXPECT_NO_THROW(create_shared_folder(folder)) << "an existing folder is fine";
}

}  // namespace
}  // namespace vistrel::platform
