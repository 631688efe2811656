// list_ipv4_interfaces on the operating system's own enumeration, inside a namespace made by
// run-in-netns (see CMakeLists.txt for its links). Outside one it skips: the host's real
// interfaces are not what these expectations describe.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/interfaces.hpp"

namespace vistrel {
namespace {

class InterfacesInNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VISTREL_NETNS") == nullptr) GTEST_SKIP() << "not inside run-in-netns";
    }
};

TEST_F(InterfacesInNamespaceTest, ListsUsableAddressesHotspotFirst) {
    // lo (loopback), docker0 (virtual), eth1 (link-local), eth2 (no carrier) and the veth peers
    // (no IPv4 address) give nothing.
    const std::vector<InterfaceAddress> expected = {
        {"hs0", "192.168.137.1", "255.255.255.0", "192.168.137.255", true},
        {"wlan0", "192.168.1.20", "255.255.255.0", "192.168.1.255", false},
        {"wlan0", "192.168.1.9", "255.255.255.0", "192.168.1.255", false},
    };
    EXPECT_EQ(list_ipv4_interfaces(), expected);
}

TEST_F(InterfacesInNamespaceTest, AnAddressWithoutBroadcastHasNone) {
    ASSERT_EQ(std::system("ip addr add 10.5.5.5/8 dev lan1"), 0);
    const auto list = list_ipv4_interfaces();
    const auto lan = std::find_if(list.begin(), list.end(), [](const auto& item) { return item.name == "lan1"; });
    ASSERT_NE(lan, list.end());
    EXPECT_EQ(lan->address, "10.5.5.5");
    EXPECT_EQ(lan->netmask, "255.0.0.0");
    EXPECT_EQ(lan->broadcast, std::nullopt);
    ASSERT_EQ(std::system("ip addr del 10.5.5.5/8 dev lan1"), 0);
}

}  // namespace
}  // namespace vistrel
