#include "platform/windows_tools.hpp"

#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace vistrel {

WindowsTools WindowsTools::from_environment() {
    const fs::path root = env_path("SystemRoot");
    return WindowsTools(root.empty() ? fs::path("C:\\Windows") : root);
}

}  // namespace vistrel
