// Where the Windows tools (netsh, schtasks, PowerShell) are found. Portable, so that the code
// that runs them is tested on Linux against stand-in tools in a fake SystemRoot. Immutable; any thread.
#pragma once

#include <filesystem>
#include <utility>

namespace vistrel {

// Where the Windows tools live: <SystemRoot>\System32.
class WindowsTools {
public:
    explicit WindowsTools(std::filesystem::path system_root) : _system_root(std::move(system_root)) {}
    // The folder named by SystemRoot, "C:\Windows" when it is unset or empty.
    static WindowsTools from_environment();

    const std::filesystem::path& system_root() const { return _system_root; }
    // <SystemRoot>/System32/<relative>, joined by the host's path rules.
    std::filesystem::path system32(const std::filesystem::path& relative) const {
        return _system_root / "System32" / relative;
    }

private:
    std::filesystem::path _system_root;
};

}  // namespace vistrel
