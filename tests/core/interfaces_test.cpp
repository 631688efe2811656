#include "core/interfaces.hpp"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

using Family = RawInterfaceAddress::Family;

RawInterfaceAddress v4(std::string name, std::string address, std::optional<bool> up = true,
                       std::optional<std::string> netmask = "255.255.255.0",
                       std::optional<std::string> broadcast = std::nullopt) {
    return {std::move(name), up, Family::Ipv4, std::move(address), std::move(netmask),
            std::move(broadcast)};
}

std::vector<std::string> names_and_addresses(const std::vector<InterfaceAddress>& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item.name + "=" + item.address);
    return out;
}

TEST(InterfacesTest, HotspotComesFirstThenNameThenAddressAsText) {
    const auto list = usable_ipv4_interfaces({
        v4("WLAN", "192.168.1.9"),
        v4("WLAN", "192.168.1.10"),
        v4("Local Area Connection* 10", "192.168.137.1", true, "255.255.255.0", "192.168.137.255"),
        v4("Ethernet", "10.0.0.5"),
    });
    EXPECT_EQ(names_and_addresses(list),
              (std::vector<std::string>{"Local Area Connection* 10=192.168.137.1",
                                        "Ethernet=10.0.0.5", "WLAN=192.168.1.10",
                                        "WLAN=192.168.1.9"}));
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0], (InterfaceAddress{"Local Area Connection* 10", "192.168.137.1", "255.255.255.0",
                                         "192.168.137.255", true}));
    EXPECT_FALSE(list[1].is_hotspot);
}

TEST(InterfacesTest, SkipsVirtualDownAndUnusableEntries) {
    struct Case {
        const char* label;
        RawInterfaceAddress entry;
        bool listed;
    };
    const Case cases[] = {
        {"vmware", v4("VMware Network Adapter VMnet8", "192.168.56.1"), false},
        {"wsl switch", v4("vEthernet (WSL)", "172.20.0.1"), false},
        {"hyper-v default switch stays", v4("vEthernet (Default Switch)", "172.21.0.1"), true},
        {"tailscale", v4("Tailscale", "100.64.0.2"), false},
        {"loopback pseudo-interface", v4("Loopback Pseudo-Interface 1", "10.1.1.1"), false},
        {"virtualbox", v4("VirtualBox Host-Only Network", "192.168.99.1"), false},
        {"docker", v4("docker0", "172.17.0.1"), false},
        {"vgate", v4("VGate VPN", "10.8.0.2"), false},
        {"zerotier", v4("ZeroTier One [abc]", "10.147.17.3"), false},
        {"down", v4("Ethernet 2", "192.168.2.5", false), false},
        {"no state reported", v4("Ethernet 3", "192.168.3.5", std::nullopt), true},
        {"link-local", v4("Ethernet 4", "169.254.12.7"), false},
        {"loopback address", v4("Ethernet 5", "127.0.0.2"), false},
        {"unspecified", v4("Ethernet 6", "0.0.0.0"), false},
        {"not an address", v4("Ethernet 7", "192.168.1"), false},
        {"two parts", v4("Ethernet 7", "10.1"), false},
        {"part above 255", v4("Ethernet 7", "192.168.1.256"), false},
        {"leading zero", v4("Ethernet 7", "192.168.01.2"), false},
        {"hexadecimal part", v4("Ethernet 7", "0x7f.1.2.3"), false},
        {"trailing dot", v4("Ethernet 7", "192.168.1.2."), false},
        {"five parts", v4("Ethernet 7", "192.168.1.2.3"), false},
        {"ipv6", {"Ethernet 8", true, Family::Ipv6, "fe80::1", std::nullopt, std::nullopt}, false},
        {"link-layer entry", {"Ethernet 9", true, Family::Other, "", std::nullopt, std::nullopt}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(usable_ipv4_interfaces({c.entry}).size(), c.listed ? 1u : 0u) << c.label;
}

TEST(InterfacesTest, MissingNetmaskDefaultsAndMissingBroadcastStaysAbsent) {
    const auto list = usable_ipv4_interfaces({v4("WLAN", "192.168.1.20", true, std::nullopt)});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].netmask, "255.255.255.0");
    EXPECT_FALSE(list[0].broadcast.has_value());

    const auto reported = usable_ipv4_interfaces({v4("WLAN", "10.1.2.3", true, "255.0.0.0")});
    EXPECT_EQ(reported.at(0).netmask, "255.0.0.0");
}

TEST(InterfacesTest, AnInterfaceWithSeveralAddressesGivesOneRecordEach) {
    const auto list = usable_ipv4_interfaces({v4("WLAN", "192.168.1.20"), v4("WLAN", "169.254.3.3"),
                                              v4("WLAN", "192.168.137.1")});
    EXPECT_EQ(names_and_addresses(list),
              (std::vector<std::string>{"WLAN=192.168.137.1", "WLAN=192.168.1.20"}));
}

}  // namespace
}  // namespace vistrel
