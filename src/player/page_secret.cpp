#include "player/page_secret.hpp"

#include "core/text.hpp"
#include "platform/secure_random.hpp"

namespace vistrel {
namespace {

constexpr std::size_t SECRET_BYTES = 32;

}  // namespace

std::string new_page_secret() { return text::hex(platform::secure_random_bytes(SECRET_BYTES)); }

bool is_page_secret(std::string_view given, std::string_view secret) {
    if (given.size() != secret.size() || secret.empty()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < secret.size(); ++i)
        difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
    return difference == 0;
}

std::string player_page_url(std::string_view secret, unsigned short port) {
    return "http://127.0.0.1:" + std::to_string(port) + "/" + std::string(secret) + "/";
}

std::string hub_path(std::string_view secret) { return "/" + std::string(secret); }

}  // namespace vistrel
