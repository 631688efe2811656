// The status fall-back with the real route probe and interface enumeration, inside a network
// namespace whose links are hs0 (the hotspot's 192.168.137.1), eth0 (10.31.0.1), wlan0
// (10.32.0.1) and docker0 (172.17.0.1), without a default route.
#include <gtest/gtest.h>

#include <cstdlib>

#include "network_tools/fake_windows.hpp"

namespace vistrel {
namespace {

class NamespaceFallbackTest : public testing::FakeWindows {
protected:
    void SetUp() override {
        if (!std::getenv("VISTREL_NETNS")) GTEST_SKIP() << "runs inside run-in-netns only";
        Json status = testing::status_object("ethernet", "Network");
        status["ipAddress"] = nullptr;
        tools.rules({testing::status_answer(status)});
    }

    Json status_probing(const std::string& target) {
        auto options = this->options();
        options.fallback = network_tools::AddressFallback({target, 80});  // the system's enumeration
        return api(options).get_network_status();
    }
};

TEST_F(NamespaceFallbackTest, ThePrimaryAddressPicksItsInterface) {
    const Json answer = status_probing("10.32.0.2");
    EXPECT_EQ(answer["interfaceName"], "wlan0");
    EXPECT_EQ(answer["ipAddress"], "10.32.0.1");
}

TEST_F(NamespaceFallbackTest, WithoutARouteTheFirstNonHotspotAddressIsTaken) {
    const Json answer = status_probing("203.0.113.1");
    EXPECT_EQ(answer["interfaceName"], "eth0");
    EXPECT_EQ(answer["ipAddress"], "10.31.0.1");
}

}  // namespace
}  // namespace vistrel
