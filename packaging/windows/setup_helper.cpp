// tavrin-setup-helper.exe: the elevated steps of Tavrin's installer and uninstaller, done with the
// program's own definitions (the firewall rules, the logon task and the Run value of the desktop
// integration module), so that the installer holds no second copy of them. The installer unpacks
// it into its temporary folder and runs it; it is not installed.
//
//   tavrin-setup-helper.exe firewall-add      the five inbound rules, each deleted and added
//   tavrin-setup-helper.exe firewall-remove   the five rules deleted
//   tavrin-setup-helper.exe startup-remove    the logon task deleted, this user's Run value removed
//   tavrin-setup-helper.exe shared-folder DIR DIR made anew or given the program's rights (every
//                                             account may use session.lock there, none may change
//                                             another's files) and emptied of what earlier runs left
//   tavrin-setup-helper.exe check-install-folder DIR
//                                             whether only the administrators can change DIR
//
// Exit status: 0 done (or the folder is safe), 1 failed (a line on standard error says what),
// 2 usage, 3 the folder is one that other accounts can change (standard error says who and how).
#include <windows.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "folder_access.hpp"
#include "integration/windows_integration.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int DONE = 0;
constexpr int FAILED = 1;
constexpr int USAGE = 2;
constexpr int UNSAFE = 3;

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

int shared_folder(const fs::path& folder) {
    vistrel::platform::reset_shared_folder(folder);
    return DONE;
}

// What the program runs from must be the administrators' alone: the logon task may start it
// elevated, and every account runs it.
int check_install_folder(const fs::path& folder) {
    const std::optional<std::string> problem = vistrel::setup::install_folder_problem(folder);
    if (!problem) return DONE;
    std::fprintf(stderr, "check-install-folder: %s\n", problem->c_str());
    return UNSAFE;
}

int run(const std::vector<std::wstring>& arguments) {
    if (arguments.size() == 1 && arguments[0] == L"firewall-add") return firewall_add();
    if (arguments.size() == 1 && arguments[0] == L"firewall-remove") return firewall_remove();
    if (arguments.size() == 1 && arguments[0] == L"startup-remove") return startup_remove();
    if (arguments.size() == 2 && arguments[0] == L"shared-folder") return shared_folder(arguments[1]);
    if (arguments.size() == 2 && arguments[0] == L"check-install-folder") return check_install_folder(arguments[1]);
    std::fputs("usage: tavrin-setup-helper.exe firewall-add | firewall-remove | startup-remove | shared-folder DIR | "
               "check-install-folder DIR\n",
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
