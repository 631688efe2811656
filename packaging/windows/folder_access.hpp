// Who besides the administrators could change a folder or what is made in it, read from its
// security descriptor the way Windows grants access: the access list in order, an allow counting
// for the bits no earlier deny took, the owner's implicit rights unless an OWNER RIGHTS entry
// replaces them, and, for an object yet to be made in the folder, the entries it inherits with
// CREATOR OWNER standing for its maker. The installer's check of the install folder and the tests
// of the shared folder's rights use it. Pure functions of their arguments; any thread.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::setup {

// The rights that let an account change what runs from a folder: write or append (a file), create
// a file or folder (a folder), delete a child, delete, change the access list or the owner.
inline constexpr ACCESS_MASK CHANGE_RIGHTS = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                             WRITE_DAC | WRITE_OWNER;

enum class Target {
    SELF,        // the object the descriptor belongs to
    NEW_FILE,    // a file made in it by `creator`
    NEW_FOLDER,  // a folder made in it by `creator`
};

// The access a token holding `sids` gets (generic rights mapped to the file rights).
ACCESS_MASK granted_access(PSECURITY_DESCRIPTOR descriptor, Target target, const std::vector<PSID>& sids,
                           PSID creator);

// Empty when only SYSTEM, the Administrators, TrustedInstaller and `installer` (the account that
// runs the installer) can change the folder or what it is given: else which account can, and how.
// `existing`: the descriptor is the folder's own; otherwise it is that of the nearest existing
// parent of a folder the installer will make.
std::optional<std::string> untrusted_change(PSECURITY_DESCRIPTOR descriptor, bool existing, PSID installer);

// The same for the install folder itself (or, while it does not exist, its nearest existing
// parent), and for each existing folder above it: none of them may let an untrusted account
// delete, rename or re-permission what lies below. OsError when a descriptor cannot be read.
std::optional<std::string> install_folder_problem(const std::filesystem::path& folder);

}  // namespace vistrel::setup
