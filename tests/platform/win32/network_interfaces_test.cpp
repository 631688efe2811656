// GetAdaptersAddresses as the platform reports it, in a network namespace with known links
// (registered in tests/platform/CMakeLists.txt; skipped anywhere else).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/interfaces.hpp"
#include "platform/network_interfaces.hpp"

namespace vistrel::platform {
namespace {

using Family = RawInterfaceAddress::Family;

bool outside_namespace() { return std::getenv("VISTREL_NETNS") == nullptr; }

const RawInterfaceAddress* find_entry(const std::vector<RawInterfaceAddress>& entries, const std::string& address) {
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.address == address; });
    return found == entries.end() ? nullptr : &*found;
}

TEST(Win32Interfaces, ReportNameStateNetmaskAndBroadcast) {
    if (outside_namespace()) GTEST_SKIP() << "runs only inside its network namespace";
    const auto entries = interface_address_entries();
    struct Case {
        std::string address;
        std::string name;
        bool up;
        std::string netmask;
        std::optional<std::string> broadcast;
    };
    const Case cases[] = {
        {"192.168.50.7", "wlan0", true, "255.255.255.0", "192.168.50.255"},
        {"10.20.0.5", "eth1", false, "255.255.252.0", "10.20.3.255"},
        {"127.0.0.1", "", true, "255.0.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto* entry = find_entry(entries, c.address);
        ASSERT_NE(entry, nullptr) << c.address;
        EXPECT_EQ(entry->family, Family::Ipv4) << c.address;
        if (!c.name.empty()) {
            EXPECT_EQ(entry->name, c.name) << c.address;
        }
        EXPECT_EQ(entry->is_up, c.up) << c.address;
        EXPECT_EQ(entry->netmask, c.netmask) << c.address;
        EXPECT_EQ(entry->broadcast, c.broadcast) << c.address;
    }
}

TEST(Win32Interfaces, UsableListPutsTheHotspotFirst) {
    if (outside_namespace()) GTEST_SKIP() << "runs only inside its network namespace";
    const auto list = list_ipv4_interfaces();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].address, "192.168.137.1");
    EXPECT_TRUE(list[0].is_hotspot);
    EXPECT_EQ(list[1].address, "192.168.50.7");
}

}  // namespace
}  // namespace vistrel::platform
