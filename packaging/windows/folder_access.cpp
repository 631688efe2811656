#include "folder_access.hpp"

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <memory>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "platform/win32/wide_text.hpp"

namespace fs = std::filesystem;

namespace vistrel::setup {
namespace {

// A SID made from its text; the well-known ones below never fail to parse.
struct Sid {
    explicit Sid(const wchar_t* text) {
        PSID sid = nullptr;
        ConvertStringSidToSidW(text, &sid);
        value.reset(sid);
    }
    struct Free {
        void operator()(void* sid) const { LocalFree(sid); }
    };
    std::unique_ptr<void, Free> value;
    PSID get() const { return value.get(); }
};

const Sid SYSTEM(L"S-1-5-18");
const Sid ADMINISTRATORS(L"S-1-5-32-544");
const Sid TRUSTED_INSTALLER(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
const Sid CREATOR_OWNER(L"S-1-3-0");
const Sid OWNER_RIGHTS(L"S-1-3-4");

// What every standard account holds: Everyone, Authenticated Users, Users, INTERACTIVE, LOCAL,
// CONSOLE LOGON, REMOTE INTERACTIVE LOGON, Remote Desktop Users. A guest holds Guests instead of
// Users and Authenticated Users.
const Sid STANDARD_GROUPS[] = {Sid(L"S-1-1-0"), Sid(L"S-1-5-11"), Sid(L"S-1-5-32-545"), Sid(L"S-1-5-4"),
                               Sid(L"S-1-2-0"), Sid(L"S-1-2-1"), Sid(L"S-1-5-14"), Sid(L"S-1-5-32-555")};
const Sid GUEST_GROUPS[] = {Sid(L"S-1-1-0"), Sid(L"S-1-5-32-546"), Sid(L"S-1-5-4"), Sid(L"S-1-2-0")};

bool same(PSID a, PSID b) { return a && b && IsValidSid(a) && IsValidSid(b) && EqualSid(a, b); }

bool holds(const std::vector<PSID>& sids, PSID sid) {
    for (PSID held : sids)
        if (same(held, sid)) return true;
    return false;
}

ACCESS_MASK map_generic(ACCESS_MASK mask) {
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    MapGenericMask(&mask, &mapping);
    return mask;
}

// One entry as it applies to the target: its kind, rights and account (CREATOR OWNER replaced).
struct Entry {
    bool allow;
    ACCESS_MASK mask;
    PSID sid;
};

// The entries that decide access to the target, in order. An inherited deny that would not reach
// every depth below (no container inheritance, or not propagated) is left out: what the installer
// makes deeper would not get it.
std::vector<Entry> effective_entries(PACL acl, Target target, PSID creator) {
    std::vector<Entry> entries;
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(acl, index, reinterpret_cast<void**>(&header))) continue;
        const bool allow = header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE;
        if (!allow && header->AceType != ACCESS_DENIED_ACE_TYPE) continue;
        // The three kinds above share the layout of ACCESS_ALLOWED_ACE.
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &ace->SidStart;
        const BYTE flags = header->AceFlags;
        if (target == Target::SELF) {
            if (flags & INHERIT_ONLY_ACE) continue;
        } else {
            const BYTE wanted = target == Target::NEW_FILE ? OBJECT_INHERIT_ACE : CONTAINER_INHERIT_ACE;
            if (!(flags & wanted)) continue;
            if (!allow && (!(flags & CONTAINER_INHERIT_ACE) || (flags & NO_PROPAGATE_INHERIT_ACE))) continue;
            if (same(sid, CREATOR_OWNER.get())) sid = creator;
        }
        entries.push_back({allow, map_generic(ace->Mask), sid});
    }
    return entries;
}

std::string sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!sid || !ConvertSidToStringSidW(sid, &text)) return "?";
    std::string result = platform::win32::to_utf8(text);
    LocalFree(text);
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use;
    if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use))
        result += " (" + platform::win32::to_utf8(name) + ")";
    return result;
}

std::string hex(ACCESS_MASK mask) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%lx", static_cast<unsigned long>(mask));
    return text;
}

bool trusted(PSID sid, PSID installer) {
    return same(sid, SYSTEM.get()) || same(sid, ADMINISTRATORS.get()) || same(sid, TRUSTED_INSTALLER.get()) ||
           same(sid, installer);
}

PSID owner_of(PSECURITY_DESCRIPTOR descriptor) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE;
    GetSecurityDescriptorOwner(descriptor, &owner, &defaulted);
    return owner;
}

// The security descriptor of an existing file or folder, freed with LocalFree.
struct Descriptor {
    explicit Descriptor(const fs::path& path) {
        const DWORD result = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                                   nullptr, nullptr, nullptr, &value);
        if (result != ERROR_SUCCESS)
            throw platform::win32::last_error("Unable to read the rights of " + path_to_utf8(path), result);
    }
    ~Descriptor() { LocalFree(value); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    PSECURITY_DESCRIPTOR value = nullptr;
};

// This process's account: the administrator running the installer.
std::vector<unsigned char> own_user() {
    HANDLE token = nullptr;
    std::vector<unsigned char> buffer;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return buffer;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
    CloseHandle(token);
    return buffer;
}

// A standard account, a guest, or a standard account that also is (or is in) `named`.
struct Token {
    std::vector<PSID> sids;
    PSID named;
};

// The first untrusted account that gets one of `rights` on one of `targets`.
std::optional<std::string> untrusted_rights(PSECURITY_DESCRIPTOR descriptor, std::initializer_list<Target> targets,
                                            ACCESS_MASK rights, PSID installer) {
    std::vector<PSID> standard, guest;
    for (const Sid& sid : STANDARD_GROUPS) standard.push_back(sid.get());
    for (const Sid& sid : GUEST_GROUPS) guest.push_back(sid.get());
    std::vector<Token> tokens{{standard, STANDARD_GROUPS[2].get()}, {guest, GUEST_GROUPS[1].get()}};
    // Any other account named in the list, and an owner that is not trusted.
    const auto add_other = [&](PSID sid) {
        tokens.push_back({standard, sid});
        tokens.back().sids.push_back(sid);
    };
    const PSID owner = owner_of(descriptor);
    if (owner && !trusted(owner, installer)) add_other(owner);
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    for (DWORD index = 0; present && acl && index < acl->AceCount; ++index) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(acl, index, reinterpret_cast<void**>(&ace)) || ace->Header.AceType == ACCESS_DENIED_ACE_TYPE) continue;
        PSID sid = &ace->SidStart;
        if (!trusted(sid, installer) && !same(sid, CREATOR_OWNER.get()) && !same(sid, OWNER_RIGHTS.get()) &&
            !holds(standard, sid) && !holds(guest, sid))
            add_other(sid);
    }
    for (const Token& token : tokens)
        for (const Target target : targets) {
            const ACCESS_MASK granted = granted_access(descriptor, target, token.sids, installer) & rights;
            if (granted == 0) continue;
            const char* where = target == Target::SELF       ? "the folder"
                                : target == Target::NEW_FILE ? "files made in it"
                                                             : "folders made in it";
            return sid_text(token.named) + " may change " + where + " (rights " + hex(granted) + ")";
        }
    return std::nullopt;
}

}  // namespace

ACCESS_MASK granted_access(PSECURITY_DESCRIPTOR descriptor, Target target, const std::vector<PSID>& sids,
                           PSID creator) {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted) || !present || !acl) return FILE_ALL_ACCESS;
    const std::vector<Entry> entries = effective_entries(acl, target, creator);
    const PSID owner = target == Target::SELF ? owner_of(descriptor) : creator;
    const bool is_owner = holds(sids, owner);
    bool owner_rights_listed = false;
    for (const Entry& entry : entries) owner_rights_listed |= same(entry.sid, OWNER_RIGHTS.get());
    // The owner may always read and change the access list, unless an OWNER RIGHTS entry says what
    // the owner gets instead.
    ACCESS_MASK granted = is_owner && !owner_rights_listed ? READ_CONTROL | WRITE_DAC : 0;
    ACCESS_MASK denied = 0;
    for (const Entry& entry : entries) {
        const bool applies = holds(sids, entry.sid) || (is_owner && same(entry.sid, OWNER_RIGHTS.get()));
        if (!applies) continue;
        if (entry.allow)
            granted |= entry.mask & ~denied;
        else
            denied |= entry.mask & ~granted;
    }
    return granted;
}

std::optional<std::string> untrusted_change(PSECURITY_DESCRIPTOR descriptor, bool existing, PSID installer) {
    if (existing) return untrusted_rights(descriptor, {Target::SELF, Target::NEW_FILE, Target::NEW_FOLDER}, CHANGE_RIGHTS, installer);
    return untrusted_rights(descriptor, {Target::NEW_FILE, Target::NEW_FOLDER}, CHANGE_RIGHTS, installer);
}

std::optional<std::string> install_folder_problem(const fs::path& folder) {
    const std::vector<unsigned char> user = own_user();
    const PSID installer = user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    fs::path existing = fs::absolute(folder);
    std::error_code error;
    while (!fs::is_directory(existing, error) && existing.has_relative_path()) existing = existing.parent_path();
    {
        const Descriptor descriptor(existing);
        const bool is_target = fs::equivalent(existing, folder, error);
        if (auto problem = untrusted_change(descriptor.value, is_target, installer))
            return path_to_utf8(existing) + ": " + *problem;
    }
    // Above it: who may delete or rename a folder on the way, or change its rights, could put
    // another folder in the install folder's place.
    const ACCESS_MASK replace = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER;
    for (fs::path above = existing; above.has_relative_path();) {
        above = above.parent_path();
        const Descriptor descriptor(above);
        if (auto problem = untrusted_rights(descriptor.value, {Target::SELF}, replace, installer))
            return path_to_utf8(above) + ": " + *problem;
    }
    return std::nullopt;
}

}  // namespace vistrel::setup
