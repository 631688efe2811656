// The shared data folder's rights (SDDL), which the program gives the folder when it makes it and
// the installer when it resets it. Every account may make a file there, and delete one (a lock
// left by another account's run must not keep Tavrin from starting); a file belongs to the
// account that made it alone, which may read, change and delete it but not hand it to others (the
// OWNER RIGHTS entries take the owner's implicit right to change the access list); nobody but
// SYSTEM and the administrators may make a folder there or change the folder's rights. Protected:
// nothing of ProgramData's own rights (Users may make folders, their makers own them) comes down.
#pragma once

namespace vistrel::platform::win32 {

// SYSTEM and Administrators: full control of the folder and all in it. Users, and the folder's
// owner: list, read, make files, delete files (0x1200eb), this folder only. The maker of a file,
// as its owner: read, write, delete (0x13019f), files only.
inline constexpr const wchar_t* SHARED_FOLDER_ACCESS =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;;0x1200eb;;;BU)(A;;0x1200eb;;;OW)"
    L"(A;OIIO;0x13019f;;;CO)(A;OIIO;0x13019f;;;OW)";

}  // namespace vistrel::platform::win32
