// tavrin-setup-helper.exe: the elevated steps of Tavrin's installer and uninstaller, done with the
// program's own definitions (the firewall rules, the logon task and the Run value of the desktop
// integration module), so that the installer holds no second copy of them. The installer unpacks
// it into its temporary folder and runs it; it is not installed.
//
//   tavrin-setup-helper.exe firewall-add      the five inbound rules, each deleted and added
//   tavrin-setup-helper.exe firewall-remove   the five rules deleted
//   tavrin-setup-helper.exe startup-remove    the logon task deleted, this user's Run value removed
//   tavrin-setup-helper.exe shared-folder DIR DIR created, every authenticated user may modify
//                                             it (so that any account can clear a stale lock)
//
// Exit status: 0 done, 1 failed (a line on standard error says what), 2 usage.
#include <windows.h>
#include <aclapi.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "integration/windows_integration.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int DONE = 0;
constexpr int FAILED = 1;
constexpr int USAGE = 2;

int firewall_add() {
    const bool added = vistrel::WindowsIntegration(vistrel::WindowsTools::from_environment()).install_firewall_rules();
    if (!added) std::fputs("firewall-add: netsh refused a rule\n", stderr);
    return added ? DONE : FAILED;
}

// A rule that is not there is not an error: netsh's answer is not read.
int firewall_remove() {
    const fs::path netsh = vistrel::WindowsTools::from_environment().system32("netsh.exe");
    for (const vistrel::FirewallRule& rule : vistrel::FIREWALL_RULES)
        vistrel::platform::run_tool(netsh, vistrel::firewall_delete_arguments(rule));
    return DONE;
}

int startup_remove() {
    const bool removed =
        vistrel::WindowsIntegration(vistrel::WindowsTools::from_environment()).set_start_with_windows(false, {});
    if (!removed) std::fputs("startup-remove: the logon task or the Run value stayed\n", stderr);
    return removed ? DONE : FAILED;
}

// Adds "modify, inherited by every file and folder below" for the Authenticated Users group to
// the folder's own rights; what it inherits from ProgramData stays.
int shared_folder(const fs::path& folder) {
    vistrel::create_folder(folder);
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof(sid);
    if (!CreateWellKnownSid(WinAuthenticatedUserSid, nullptr, sid, &sid_size)) {
        std::fprintf(stderr, "shared-folder: no Authenticated Users group (%lu)\n", GetLastError());
        return FAILED;
    }
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring path = folder.wstring();
    DWORD result = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &current, nullptr, &descriptor);
    if (result != ERROR_SUCCESS) {
        std::fprintf(stderr, "shared-folder: cannot read the folder's rights (%lu)\n", result);
        return FAILED;
    }
    EXPLICIT_ACCESS_W modify{};
    modify.grfAccessPermissions = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    modify.grfAccessMode = GRANT_ACCESS;
    modify.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    modify.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    modify.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    modify.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
    PACL updated = nullptr;
    result = SetEntriesInAclW(1, &modify, current, &updated);
    if (result == ERROR_SUCCESS)
        result = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                       updated, nullptr);
    LocalFree(updated);
    LocalFree(descriptor);
    if (result != ERROR_SUCCESS) {
        std::fprintf(stderr, "shared-folder: cannot set the folder's rights (%lu)\n", result);
        return FAILED;
    }
    return DONE;
}

int run(const std::vector<std::wstring>& arguments) {
    if (arguments.size() == 1 && arguments[0] == L"firewall-add") return firewall_add();
    if (arguments.size() == 1 && arguments[0] == L"firewall-remove") return firewall_remove();
    if (arguments.size() == 1 && arguments[0] == L"startup-remove") return startup_remove();
    if (arguments.size() == 2 && arguments[0] == L"shared-folder") return shared_folder(arguments[1]);
    std::fputs("usage: tavrin-setup-helper.exe firewall-add | firewall-remove | startup-remove | shared-folder DIR\n",
               stderr);
    return USAGE;
}

}  // namespace

// The wide command line: the shared folder's path may hold any character.
int wmain(int argc, wchar_t** argv) {
    try {
        return run({argv + 1, argv + argc});
    } catch (const std::exception& error) {  // a tool that cannot start, a folder that cannot be made
        std::fprintf(stderr, "tavrin-setup-helper: %s\n", error.what());
        return FAILED;
    }
}
