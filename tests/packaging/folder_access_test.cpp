// The installer's reading of a folder's rights (packaging/windows/folder_access.cpp), on security
// descriptors as Windows gives them, and the shared data folder's rights read the same way: what
// one account can do to another's files there. Wine keeps no access list on its files, so these
// descriptors are built from SDDL rather than read from folders.
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../../packaging/windows/folder_access.hpp"
#include "platform/win32/shared_folder_access.hpp"

namespace vistrel::setup {
namespace {

struct Descriptor {
    explicit Descriptor(const std::wstring& sddl) {
        EXPECT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &value, nullptr))
            << "SDDL that does not parse";
    }
    ~Descriptor() { LocalFree(value); }
    PSECURITY_DESCRIPTOR value = nullptr;
};

struct Sid {
    explicit Sid(const wchar_t* text) { EXPECT_TRUE(ConvertStringSidToSidW(text, &value)); }
    ~Sid() { LocalFree(value); }
    Sid(const Sid&) = delete;
    Sid& operator=(const Sid&) = delete;
    PSID value = nullptr;
};

const wchar_t* const INSTALLER = L"S-1-5-21-1-2-3-500";
const wchar_t* const TRUSTED_INSTALLER = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

struct FolderCase {
    const char* name;
    std::wstring sddl;
    bool existing;  // the folder's own descriptor, else its parent's
    bool safe;
};

// Program Files and C:\ as Windows 10 ships them; the shared folder of the earlier version.
const std::wstring PROGRAM_FILES = std::wstring(L"O:") + TRUSTED_INSTALLER + L"D:P(A;;FA;;;" + TRUSTED_INSTALLER +
                                   L")(A;CIIO;GA;;;" + TRUSTED_INSTALLER +
                                   L")(A;;0x1301bf;;;SY)(A;OICIIO;GA;;;SY)(A;;0x1301bf;;;BA)(A;OICIIO;GA;;;BA)"
                                   L"(A;;0x1200a9;;;BU)(A;OICIIO;GXGR;;;BU)(A;OICIIO;GA;;;CO)(A;;0x1200a9;;;AC)"
                                   L"(A;OICIIO;GXGR;;;AC)";
const std::wstring DRIVE_ROOT =
    L"O:SYD:(A;OICI;FA;;;BA)(A;OICI;FA;;;SY)(A;OICI;0x1200a9;;;BU)(A;OICIIO;SDGXGWGR;;;AU)(A;;LC;;;AU)";

const FolderCase FOLDER_CASES[] = {
    {"Program Files itself", PROGRAM_FILES, true, true},
    {"a new folder in Program Files", PROGRAM_FILES, false, true},
    {"a new folder in C:\\, which every account may modify", DRIVE_ROOT, false, false},
    {"C:\\ itself, where every account makes folders", DRIVE_ROOT, true, false},
    {"the earlier shared folder: Users modify", L"O:BAD:(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)", true, false},
    {"Users read, but may write what is made in it", L"O:BAD:P(A;OICI;FA;;;BA)(A;;0x1200a9;;;BU)(A;OICIIO;0x1301bf;;;BU)",
     true, false},
    {"a standard account of its own may write", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;S-1-5-21-9-9-9-1001)", true,
     false},
    {"owned by a standard account", L"O:S-1-5-21-9-9-9-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, false},
    {"parent owned by a standard account", L"O:S-1-5-21-9-9-9-1001D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", false, true},
    {"Users denied, Everyone (a guest) allowed", L"O:BAD:(D;OICI;FA;;;BU)(A;OICI;FA;;;WD)(A;OICI;FA;;;BA)", true, false},
    {"Everyone denied changes, Users allowed", L"O:BAD:(D;OICI;0xd0046;;;WD)(A;OICI;FA;;;BU)(A;OICI;FA;;;BA)", true,
     true},
    {"a deny that stops at the first level", L"O:BAD:(D;OI;FA;;;WD)(A;OICI;FA;;;BU)(A;OICI;FA;;;BA)", true, false},
    {"the installer's own account and Everyone reading (Wine's folders)",
     std::wstring(L"O:") + INSTALLER + L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;" + INSTALLER + L")(A;OICI;0x1200a9;;;WD)",
     true, true},
    {"CREATOR GROUP may write what is made", L"O:BAD:P(A;OICI;FA;;;BA)(A;OICIIO;FA;;;CG)", true, false},
};

TEST(InstallFolderRights, OnlyAdministratorsMayChangeWhatIsInstalled) {
    const Sid installer(INSTALLER);
    for (const FolderCase& folder : FOLDER_CASES) {
        const Descriptor descriptor(folder.sddl);
        const auto problem = untrusted_change(descriptor.value, folder.existing, installer.value);
        EXPECT_EQ(!problem.has_value(), folder.safe) << folder.name << (problem ? ": " + *problem : std::string());
    }
}

// No access list (a NULL DACL) lets everybody do everything. (Wine reads the SDDL for it as an
// empty list, so it is built here.)
TEST(InstallFolderRights, NoAccessListIsRefused) {
    const Sid installer(INSTALLER);
    const Sid administrators(L"S-1-5-32-544");
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators.value, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    EXPECT_TRUE(untrusted_change(&descriptor, true, installer.value).has_value());
}

// What an account holds: its own SID and the groups of every standard account.
std::vector<PSID> token_of(const Sid& user, const std::vector<std::unique_ptr<Sid>>& groups) {
    std::vector<PSID> sids{user.value};
    for (const auto& group : groups) sids.push_back(group->value);
    return sids;
}

class SharedFolderRights : public testing::Test {
protected:
    std::vector<std::unique_ptr<Sid>> groups_;
    Sid teacher_{L"S-1-5-21-9-9-9-1001"};
    Sid pupil_{L"S-1-5-21-9-9-9-1002"};
    void SetUp() override {
        for (const wchar_t* group : {L"S-1-1-0", L"S-1-5-11", L"S-1-5-32-545", L"S-1-5-4", L"S-1-2-0"})
            groups_.push_back(std::make_unique<Sid>(group));
    }
};

TEST_F(SharedFolderRights, EveryAccountMakesAndClearsFilesButOwnsOnlyItsOwn) {
    // As the installer leaves it (the administrators own it), and as a standard account's Tavrin
    // makes it when it is missing (that account owns it).
    for (const std::wstring owner : {L"BA", L"S-1-5-21-9-9-9-1001"}) {
        const Descriptor folder(L"O:" + owner + platform::win32::SHARED_FOLDER_ACCESS);
        const auto teacher = token_of(teacher_, groups_);
        const auto pupil = token_of(pupil_, groups_);
        const ACCESS_MASK on_folder = granted_access(folder.value, Target::SELF, pupil, nullptr);
        EXPECT_EQ(on_folder & (FILE_ADD_FILE | FILE_DELETE_CHILD | FILE_LIST_DIRECTORY),
                  FILE_ADD_FILE | FILE_DELETE_CHILD | FILE_LIST_DIRECTORY);
        for (const auto& account : {teacher, pupil}) {
            const ACCESS_MASK mask = granted_access(folder.value, Target::SELF, account, nullptr);
            EXPECT_EQ(mask & (FILE_ADD_SUBDIRECTORY | WRITE_DAC | WRITE_OWNER | DELETE), 0u) << std::hex << mask;
        }
        // session.lock made by the teacher's Tavrin: the teacher reads, rewrites and removes it but
        // cannot open it to others; the pupil's program cannot read or change it (only remove it
        // through the folder's right).
        const ACCESS_MASK own = granted_access(folder.value, Target::NEW_FILE, teacher, teacher_.value);
        EXPECT_EQ(own & (FILE_READ_DATA | FILE_WRITE_DATA | DELETE), FILE_READ_DATA | FILE_WRITE_DATA | DELETE);
        EXPECT_EQ(own & (WRITE_DAC | WRITE_OWNER), 0u) << std::hex << own;
        EXPECT_EQ(granted_access(folder.value, Target::NEW_FILE, pupil, teacher_.value), 0u);
    }
}

TEST_F(SharedFolderRights, TheEarlierRightsLetOneAccountChangeAnothersFiles) {
    const Descriptor earlier(L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;BU)");
    const ACCESS_MASK pupil = granted_access(earlier.value, Target::NEW_FILE, token_of(pupil_, groups_), teacher_.value);
    EXPECT_EQ(pupil & FILE_WRITE_DATA, FILE_WRITE_DATA);
    EXPECT_EQ(granted_access(earlier.value, Target::SELF, token_of(pupil_, groups_), nullptr) & FILE_ADD_SUBDIRECTORY,
              FILE_ADD_SUBDIRECTORY);
}

}  // namespace
}  // namespace vistrel::setup
