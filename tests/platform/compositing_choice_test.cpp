// The web view's compositing choice: the user's overrides, and software against real GL renderers
// by the names their drivers give.
#include <gtest/gtest.h>

#include <optional>
#include <string_view>

#include "platform/compositing_choice.hpp"

namespace vistrel::platform {
namespace {

struct RendererCase {
    const char* renderer;
    bool accelerated;
};

TEST(CompositingChoiceTest, SoftwareRenderersPaintWithoutGl) {
    const RendererCase cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", false},
        {"softpipe", false},
        {"Software Rasterizer", false},
        {"ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)", false},
        {"Microsoft Basic Render Driver", false},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", true},
        {"AMD Radeon RX 6600 (radeonsi, navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", true},
        {"NVIDIA GeForce GTX 1650/PCIe/SSE2", true},
    };
    for (const auto& c : cases) {
        const auto choice = compositing_for_renderer(std::string_view(c.renderer));
        EXPECT_EQ(choice.accelerated, c.accelerated) << c.renderer;
        EXPECT_NE(choice.reason.find(c.renderer), std::string::npos) << choice.reason;
    }
}

TEST(CompositingChoiceTest, WithoutAnyGlTheViewPaintsWithoutIt) {
    EXPECT_FALSE(compositing_for_renderer(std::nullopt).accelerated);
    EXPECT_FALSE(compositing_for_renderer(std::string_view()).accelerated);
}

struct OverrideCase {
    std::optional<std::string_view> value;
    bool webkit_disabled;
    std::optional<bool> forced;
};

TEST(CompositingChoiceTest, OverridesWinOverTheProbe) {
    const OverrideCase cases[] = {
        {std::nullopt, false, std::nullopt},
        {"auto", false, std::nullopt},
        {"", false, std::nullopt},
        {"on", false, true},
        {"ON", false, true},
        {"off", false, false},
        {std::nullopt, true, false},
        // WebKit paints without GL once its own variable is set, whatever it is asked.
        {"on", true, false},
    };
    for (const auto& c : cases) {
        const auto choice = forced_compositing(c.value, c.webkit_disabled);
        const auto label = std::string(c.value.value_or("(unset)")) + (c.webkit_disabled ? " with WebKit's" : "");
        ASSERT_EQ(choice.has_value(), c.forced.has_value()) << label;
        if (choice) {
            EXPECT_EQ(choice->accelerated, *c.forced) << label;
        }
    }
}

}  // namespace
}  // namespace vistrel::platform
