#include "platform/run_key.hpp"

namespace vistrel::platform {

// Linux has no Run key; start at logon goes through the XDG autostart file alone.
void remove_run_value(const std::string&, const std::string&) {}

}  // namespace vistrel::platform
