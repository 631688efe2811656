#include "platform/compositing_choice.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace vistrel::platform {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

}  // namespace

bool is_software_renderer(std::string_view renderer) {
    // Mesa's CPU drivers, Google's SwiftShader (ANGLE) and the Windows fall-back adapter.
    static constexpr std::array<std::string_view, 7> SOFTWARE = {
        "llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader", "lavapipe", "basic render driver"};
    const std::string name = lower_ascii(renderer);
    return std::any_of(SOFTWARE.begin(), SOFTWARE.end(),
                       [&](std::string_view marker) { return name.find(marker) != std::string::npos; });
}

std::optional<CompositingChoice> forced_compositing(std::optional<std::string_view> override_value,
                                                    bool webkit_disabled) {
    if (webkit_disabled) return CompositingChoice{false, "WEBKIT_DISABLE_COMPOSITING_MODE is set"};
    if (!override_value) return std::nullopt;
    const std::string value = lower_ascii(*override_value);
    if (value == "on") return CompositingChoice{true, std::string(COMPOSITING_OVERRIDE_VARIABLE) + "=on"};
    if (value == "off") return CompositingChoice{false, std::string(COMPOSITING_OVERRIDE_VARIABLE) + "=off"};
    return std::nullopt;
}

CompositingChoice compositing_for_renderer(std::optional<std::string_view> renderer) {
    if (!renderer || renderer->empty()) return {false, "no GL renderer could be created"};
    if (is_software_renderer(*renderer)) return {false, "software GL renderer " + std::string(*renderer)};
    return {true, "GL renderer " + std::string(*renderer)};
}

}  // namespace vistrel::platform
