// The receiver's discovery on the real ports (UDP 45879, mDNS 5353, TCP 45880 in the record) with
// the real mDNS responder, inside the namespace that run-in-netns and mdns_peer_side.sh build:
//   mdnsa 192.168.137.1 + 192.168.1.20 (the receiver's hotspot and Wi-Fi), its veth peer vpeer0
//   10.77.0.2 (the other host: dig, an observer socket, or avahi-daemon).
// "plain" mode (DiscoveryNetns.*): dig and a raw observer; "avahi" mode (DiscoveryAvahi.*):
// avahi-browse through avahi-daemon.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/names.hpp"
#include "receiver/mdns/child_process.hpp"
#include "receiver/mdns/wire_observer.hpp"
#include "receiver_fixture.hpp"
#include "udp_asker.hpp"

using namespace vistrel;
using namespace vistrel::testing;

namespace {

const std::string HOTSPOT = "192.168.137.1";
const std::string WIFI = "192.168.1.20";
const std::string PEER = "10.77.0.2";

// The receiver as the program builds it, but announcing only the test link's addresses (the
// peer's vpeer0 is another host's interface here).
class DiscoveryInNamespace {
public:
    DiscoveryInNamespace() {
        settings.set_receiver_name("Tavrin Netns");
        ReceiverOptions options;
        options.list_interfaces = [] {
            std::vector<InterfaceAddress> own;
            for (auto& entry : list_ipv4_interfaces())
                if (entry.name == "mdnsa") own.push_back(entry);
            return own;
        };
        receiver = std::make_unique<VistrelReceiver>(hub, settings, arbiter, approval, options);
        receiver->start();
    }
    ~DiscoveryInNamespace() {
        approval.shutdown();
        receiver->shutdown();
    }
    // The UDP answer to a question sent from `local` to `target`.
    std::string ask(const std::string& local, const std::string& target) {
        UdpAsker asker(local);
        asker.ask("VISTREL_DISCOVER/2", target, protocol::UDP_DISCOVERY_PORT);
        const auto reply = asker.receive();
        return reply ? reply->text : "";
    }

    TempDir dir;
    SettingsStore settings{dir / "settings.json"};
    PlayerHub hub{0};
    SessionArbiter arbiter{dir.path()};
    ConnectionApprovalManager approval{hub};
    std::unique_ptr<VistrelReceiver> receiver;
};

std::string dig(const std::string& name, const std::string& type, const std::string& tries = "+tries=2") {
    return run_tool({"dig", "+short", "+time=2", tries, "-p", "5353", "@" + WIFI, name, type});
}

bool unanswered(const std::string& name, const std::string& type) {
    return dig(name, type, "+tries=1").find("no servers could be reached") != std::string::npos;
}

bool goodbye_for(const std::vector<WireObserver::Heard>& heard, const std::string& instance) {
    return std::any_of(heard.begin(), heard.end(), [&](const auto& h) {
        const auto& answers = h.message.answers;
        const bool names_it = std::any_of(answers.begin(), answers.end(), [&](const auto& r) {
            const auto* ptr = std::get_if<mdns::PtrData>(&r.data);
            return ptr && mdns::name_to_text(ptr->target) == instance;
        });
        return names_it && std::all_of(answers.begin(), answers.end(), [](const auto& r) { return r.ttl == 0; });
    });
}

class DiscoveryNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VISTREL_NETNS")) GTEST_SKIP() << "runs inside run-in-netns";
        if (std::getenv("VISTREL_MDNS_AVAHI")) GTEST_SKIP() << "needs port 5353 without avahi-daemon";
    }
    LogCapture logs;
};

TEST_F(DiscoveryNetns, AnnouncesEveryAddressInOrderAndFollowsARename) {
    DiscoveryInNamespace discovery;
    const std::string host = safe_computer_name() + ".local.";
    ASSERT_TRUE(discovery.receiver->is_announced()) << logs.text();
    EXPECT_TRUE(logs.contains("mDNS registered addresses=['" + HOTSPOT + "', '" + WIFI +
                              "'] service=Tavrin Netns._vistrel._tcp.local."));

    EXPECT_EQ(dig("_vistrel._tcp.local.", "PTR"), "Tavrin\\032Netns._vistrel._tcp.local.\n");
    EXPECT_EQ(dig("Tavrin\\032Netns._vistrel._tcp.local.", "SRV"), "0 0 45880 " + host + "\n");
    EXPECT_EQ(dig("Tavrin\\032Netns._vistrel._tcp.local.", "TXT"),
              "\"v=2\" \"id=" + discovery.settings.machine_id() + "\" \"codec=h264\" \"quality=auto\"\n");
    EXPECT_EQ(dig(host, "A"), HOTSPOT + "\n" + WIFI + "\n");

    // A broadcast question gets a unicast answer with the name and both addresses.
    const std::string answer = discovery.ask(WIFI, "192.168.1.255");
    EXPECT_TRUE(answer.starts_with("VISTREL_HERE/2 ")) << answer;
    EXPECT_NE(answer.find(R"("name":"Tavrin Netns")"), std::string::npos) << answer;
    EXPECT_NE(answer.find(R"("addresses":[")" + HOTSPOT + R"(",")" + WIFI + R"("])"), std::string::npos) << answer;

    {
        // The observer shares port 5353; it goes before dig asks again, so dig reaches the receiver.
        WireObserver observer(PEER);
        discovery.receiver->set_receiver_name("Tavrin Renamed");
        EXPECT_NE(discovery.ask(HOTSPOT, HOTSPOT).find(R"("name":"Tavrin Renamed")"), std::string::npos);
        EXPECT_TRUE(observer.wait_for(
            [](const auto& heard) { return goodbye_for(heard, "Tavrin Netns._vistrel._tcp.local."); }, 5s));
    }
    EXPECT_TRUE(unanswered("Tavrin\\032Netns._vistrel._tcp.local.", "SRV"));
    EXPECT_EQ(dig("Tavrin\\032Renamed._vistrel._tcp.local.", "SRV"), "0 0 45880 " + host + "\n");
}

TEST_F(DiscoveryNetns, ShutdownSaysGoodbyeAndClosesThePorts) {
    auto discovery = std::make_unique<DiscoveryInNamespace>();
    ASSERT_TRUE(eventually([&] { return discovery->receiver->is_discovery_listening(); }));
    WireObserver observer(PEER);
    discovery->receiver->shutdown();
    EXPECT_TRUE(observer.wait_for([](const auto& heard) { return goodbye_for(heard, "Tavrin Netns._vistrel._tcp.local."); },
                                  5s));
    EXPECT_FALSE(discovery->receiver->is_discovery_listening());
    discovery.reset();
    // The ports are free again for the next start.
    DiscoveryInNamespace again;
    EXPECT_TRUE(eventually([&] { return again.receiver->is_discovery_listening(); }));
    EXPECT_TRUE(again.receiver->is_announced());
}

class DiscoveryAvahi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VISTREL_NETNS") || !std::getenv("VISTREL_MDNS_AVAHI"))
            GTEST_SKIP() << "runs inside run-in-netns with mdns_peer_side.sh avahi";
    }
};

TEST_F(DiscoveryAvahi, AvahiResolvesTheReceiverAndSeesTheRename) {
    ChildProcess browse({"avahi-browse", "--parsable", "--resolve", "_vistrel._tcp"});
    DiscoveryInNamespace discovery;
    const std::string host = safe_computer_name() + ".local";
    const std::string resolved = "=;vpeer0;IPv4;Tavrin\\032Netns;_vistrel._tcp;local;" + host + ";";
    ASSERT_TRUE(browse.wait_for_text(resolved, 15s)) << browse.output();
    const std::string out = browse.output();
    const std::size_t at = out.find(resolved);
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(";45880;"), std::string::npos) << line;
    const std::vector<std::string> txt = {"\"v=2\"", "\"id=" + discovery.settings.machine_id() + "\"",
                                          "\"codec=h264\"", "\"quality=auto\""};
    for (const std::string& entry : txt)
        EXPECT_NE(line.find(entry), std::string::npos) << entry << " in " << line;

    discovery.receiver->set_receiver_name("Tavrin Renamed");
    EXPECT_TRUE(browse.wait_for_text("-;vpeer0;IPv4;Tavrin\\032Netns;_vistrel._tcp;local", 10s)) << browse.output();
    EXPECT_TRUE(browse.wait_for_text("=;vpeer0;IPv4;Tavrin\\032Renamed;_vistrel._tcp;local;" + host + ";", 15s))
        << browse.output();
}

}  // namespace
