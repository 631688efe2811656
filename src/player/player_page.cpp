#include "player/player_page.hpp"

// Defined by the build from page/ (see CMakeLists.txt).
extern const std::string_view vistrel_player_page_document;

namespace vistrel {

std::string_view player_page() { return vistrel_player_page_document; }

}  // namespace vistrel
