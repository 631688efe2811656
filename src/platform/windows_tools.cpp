#include "platform/windows_tools.hpp"

#include "core/paths.hpp"

namespace fs = std::filesystem;

namespace vistrel {

WindowsTools WindowsTools::from_environment() {
    const std::string root = env_value("SystemRoot");
    return WindowsTools(root.empty() ? fs::path("C:\\Windows") : fs::path(root));
}

}  // namespace vistrel
