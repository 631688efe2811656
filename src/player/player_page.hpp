// The player page: one HTML document with its style sheet and script inside, joined from
// page/ at build time and compiled in. Immutable, any thread.
#pragma once

#include <string_view>

namespace vistrel {

std::string_view player_page();

}  // namespace vistrel
