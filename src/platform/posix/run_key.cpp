#include "platform/run_key.hpp"

namespace vistrel::platform {

// Linux has no Run key; start at logon goes through the XDG autostart file alone.
std::optional<std::string> read_run_value(const std::string&, const std::string&) { return std::nullopt; }
void write_run_value(const std::string&, const std::string&, const std::string&) {}
void remove_run_value(const std::string&, const std::string&) {}

}  // namespace vistrel::platform
