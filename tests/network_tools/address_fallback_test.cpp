// The adapter and address fall-back: the interface scan's rules and the route probe on loopback.
#include <gtest/gtest.h>

#include "network_tools/address_fallback.hpp"

namespace vistrel::network_tools {
namespace {

using Family = RawInterfaceAddress::Family;

RawInterfaceAddress v4(std::string name, std::string address, std::optional<bool> up = true) {
    return {std::move(name), up, Family::Ipv4, std::move(address), {}, {}};
}

struct ScanCase {
    const char* label;
    std::optional<std::string> primary;
    std::vector<RawInterfaceAddress> entries;
    std::string name;  // "" : left as it was
    std::string address;
};

std::ostream& operator<<(std::ostream& out, const ScanCase& c) { return out << c.label; }

class InterfaceScanTest : public ::testing::TestWithParam<ScanCase> {};

TEST_P(InterfaceScanTest, SetsBothMembers) {
    const ScanCase& c = GetParam();
    Json status = {{"interfaceName", "Ethernet"}, {"ipAddress", nullptr}};
    apply_interface_scan(status, c.primary, c.entries);
    if (c.name.empty()) {
        EXPECT_EQ(status, Json({{"interfaceName", "Ethernet"}, {"ipAddress", nullptr}}));
    } else {
        EXPECT_EQ(status, Json({{"interfaceName", c.name}, {"ipAddress", c.address}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, InterfaceScanTest,
    ::testing::Values(
        ScanCase{"primary wins over an earlier fall-back", "10.0.0.7",
                 {v4("WLAN", "192.168.1.20"), v4("Ethernet 3", "10.0.0.7")}, "Ethernet 3", "10.0.0.7"},
        ScanCase{"primary may be the hotspot", "192.168.137.1",
                 {v4("WLAN", "192.168.1.20"), v4("Local Area Connection* 10", "192.168.137.1")},
                 "Local Area Connection* 10", "192.168.137.1"},
        ScanCase{"fall-back skips the hotspot", std::nullopt,
                 {v4("Local Area Connection* 10", "192.168.137.1"), v4("WLAN", "192.168.1.20")}, "WLAN", "192.168.1.20"},
        ScanCase{"down, loopback and link-local are skipped", "10.0.0.7",
                 {v4("Ethernet 2", "10.0.0.7", false), v4("lo", "127.0.0.1"), v4("Ethernet", "169.254.3.4"),
                  v4("Wi-Fi", "10.5.5.5", std::nullopt)},
                 "Wi-Fi", "10.5.5.5"},
        ScanCase{"the five words, in any case", std::nullopt,
                 {v4("VMware Network Adapter VMnet8", "10.1.0.1"), v4("VirtualBox Host-Only", "10.2.0.1"),
                  v4("docker0", "172.17.0.1"), v4("vEthernet (WSL)", "10.3.0.1"),
                  v4("Loopback Pseudo-Interface", "10.4.0.1"), v4("Tailscale", "100.64.0.5")},
                 "Tailscale", "100.64.0.5"},
        ScanCase{"only IPv4 entries", std::nullopt,
                 {{"WLAN", true, Family::Ipv6, "fe80::1", {}, {}}, v4("WLAN", "192.168.1.20")}, "WLAN", "192.168.1.20"},
        ScanCase{"nothing usable leaves the status", "10.0.0.7",
                 {v4("Local Area Connection* 10", "192.168.137.1"), v4("lo", "127.0.0.1")}, "", ""}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(RouteProbeTest, ReadsTheLocalAddressOfTheRouteWithoutSending) {
    EXPECT_EQ(route_probe({"127.0.0.1", 9}), "127.0.0.1");
    EXPECT_EQ(route_probe({"not an address", 9}), std::nullopt);
}

TEST(AddressFallbackTest, LeavesACompleteStatusAndSurvivesAFailingEnumeration) {
    int listings = 0;
    const AddressFallback fallback({"127.0.0.1", 9}, [&] {
        ++listings;
        throw std::system_error(std::make_error_code(std::errc::io_error), "enumeration");
        return std::vector<RawInterfaceAddress>{};
    });
    const Json complete = {{"interfaceName", "WLAN"}, {"ipAddress", "192.168.1.20"}};
    EXPECT_EQ(fallback.complete(complete), complete);
    EXPECT_EQ(listings, 0);

    const Json partial = {{"interfaceName", ""}, {"ipAddress", "192.168.1.20"}};
    EXPECT_EQ(fallback.complete(partial), partial);
    EXPECT_EQ(listings, 1);
}

}  // namespace
}  // namespace vistrel::network_tools
