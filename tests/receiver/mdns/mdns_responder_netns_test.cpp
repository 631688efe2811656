// MdnsResponder against real peers, inside the namespace run-in-netns and mdns_peer_side.sh build:
//   mdnsa 10.77.0.1 + 10.77.9.1 (responders under test), its veth peer vpeer0 10.77.0.2 (peers).
// "plain" mode (MdnsNetns.*): dig's direct unicast queries, a raw observer socket, and a second
// responder. "avahi" mode (MdnsAvahi.*): avahi-daemon on vpeer0 with avahi-browse/avahi-publish.
#include "receiver/mdns/mdns_responder.hpp"

#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <ostream>

#include <gtest/gtest.h>

#include "core/errors.hpp"
#include "receiver/mdns/child_process.hpp"
#include "receiver/mdns/wire_observer.hpp"

namespace vistrel::mdns {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::run_tool;
using testing::WireObserver;

const std::string HOME = "10.77.0.1";
const std::string SECOND = "10.77.9.1";  // also on mdnsa
const std::string PEER = "10.77.0.2";

ServiceInfo info_for(std::string label, std::string host, std::vector<std::string> addresses) {
    ServiceInfo info;
    info.instance_label = std::move(label);
    info.host_name = std::move(host);
    info.addresses = std::move(addresses);
    info.properties = {{"v", "2"}, {"id", "f00d"}, {"codec", "h264"}, {"quality", "auto"}};
    return info;
}

std::unique_ptr<MdnsResponder> started(std::vector<std::string> addresses) {
    auto responder = std::make_unique<MdnsResponder>(std::move(addresses));
    responder->start();
    return responder;
}

// The presentation form dig and avahi-browse print: non-printable bytes and space as \DDD.
std::string escaped(std::string_view label) {
    std::string out;
    for (unsigned char c : label) {
        if (c <= 0x20 || c >= 0x7F) {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03u", c);
            out += code;
        } else {
            if (c == '.' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        }
    }
    return out;
}

// One direct unicast query to the responder's port (RFC 6762 §6.7 one-shot querier).
std::string dig(const std::string& name, const std::string& type, const std::string& tries = "+tries=2") {
    return run_tool({"dig", "+short", "+time=2", tries, "+noidnin", "+noidnout", "-p", "5353", "@" + HOME, name, type});
}

// mDNS has no negative answer here: a name nobody holds goes unanswered.
bool unanswered(const std::string& name, const std::string& type) {
    return dig(name, type, "+tries=1").find("no servers could be reached") != std::string::npos;
}

bool has_record(const DnsMessage& message, std::uint16_t type, const DnsName& name) {
    return std::any_of(message.answers.begin(), message.answers.end(),
                       [&](const auto& r) { return r.type == type && same_name(r.name, name); });
}

bool ptr_to(const DnsMessage& message, const std::string& instance) {
    return std::any_of(message.answers.begin(), message.answers.end(), [&](const auto& r) {
        const auto* ptr = std::get_if<PtrData>(&r.data);
        return ptr && name_to_text(ptr->target) == instance;
    });
}

// Hears the group on vpeer0 only, as a separate host would.
std::unique_ptr<WireObserver> peer_observer() {
    auto observer = std::make_unique<WireObserver>(PEER);
    return observer;
}

class MdnsNetns : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VISTREL_NETNS")) GTEST_SKIP() << "runs inside run-in-netns";
        if (std::getenv("VISTREL_MDNS_AVAHI")) GTEST_SKIP() << "needs port 5353 without avahi-daemon";
    }
};

TEST_F(MdnsNetns, DigResolvesEveryRecordInOrder) {
    const std::string label = "Tavrin 投屏 - DESKTOP-7";
    auto responder = started({SECOND, HOME});
    EXPECT_EQ(responder->register_service(info_for(label, "DESKTOP-7.local.", {SECOND, HOME})),
              label + "._vistrel._tcp.local.");

    const std::string instance = escaped(label) + "._vistrel._tcp.local.";
    EXPECT_EQ(dig("_vistrel._tcp.local.", "PTR"), instance + "\n");
    EXPECT_EQ(dig(instance, "SRV"), "0 0 45880 DESKTOP-7.local.\n");
    EXPECT_EQ(dig(instance, "TXT"), "\"v=2\" \"id=f00d\" \"codec=h264\" \"quality=auto\"\n");
    EXPECT_EQ(dig("DESKTOP-7.local.", "A"), SECOND + "\n" + HOME + "\n");
    EXPECT_EQ(dig("_services._dns-sd._udp.local.", "PTR"), "_vistrel._tcp.local.\n");
    EXPECT_TRUE(unanswered("other-host.local.", "A"));
}

TEST_F(MdnsNetns, ProbesThriceThenAnnouncesTwice) {
    auto observer = peer_observer();
    auto responder = started({HOME});
    const std::string name = responder->register_service(info_for("Tavrin Wire", "PC-W.local.", {HOME}));
    const auto responses = [](const std::vector<WireObserver::Heard>& heard) {
        return std::count_if(heard.begin(), heard.end(), [](const auto& h) { return h.message.is_response(); });
    };
    ASSERT_TRUE(observer->wait_for([&](const auto& heard) { return responses(heard) >= 2; }, 10s));

    const auto heard = observer->heard();
    const DnsName instance = name_from_text(name);
    const auto first_response = std::find_if(heard.begin(), heard.end(), [](const auto& h) { return h.message.is_response(); });
    ASSERT_EQ(first_response - heard.begin(), 3);
    for (auto it = heard.begin(); it != first_response; ++it) {
        const auto& probe = it->message;
        ASSERT_EQ(probe.questions.size(), 1u);
        EXPECT_EQ(probe.questions[0].name, instance);
        EXPECT_EQ(probe.questions[0].type, TYPE_ANY);
        EXPECT_EQ(probe.authorities.size(), 2u);
        EXPECT_EQ(it->sender.port(), 5353);
    }
    const auto& hello = first_response->message;
    EXPECT_TRUE(has_record(hello, TYPE_PTR, {"_vistrel", "_tcp", "local"}));
    EXPECT_TRUE(ptr_to(hello, name));
    for (const auto& record : hello.answers) {
        EXPECT_GT(record.ttl, 0u);
        EXPECT_EQ(record.cache_flush, record.type == TYPE_SRV || record.type == TYPE_TXT) << record.type;
    }
}

TEST_F(MdnsNetns, UnregisterSaysGoodbyeAndCloseIsIdempotent) {
    auto responder = started({HOME});
    const std::string name = responder->register_service(info_for("Tavrin Bye", "PC-B.local.", {HOME}));
    {
        auto observer = peer_observer();
        responder->unregister_service();
        const bool goodbye = observer->wait_for(
            [&](const auto& heard) {
                return std::any_of(heard.begin(), heard.end(), [&](const auto& h) {
                    return ptr_to(h.message, name) && std::all_of(h.message.answers.begin(), h.message.answers.end(),
                                                                  [](const auto& r) { return r.ttl == 0; });
                });
            },
            5s);
        EXPECT_TRUE(goodbye);
    }
    EXPECT_EQ(responder->registered_name(), "");
    EXPECT_TRUE(unanswered(escaped("Tavrin Bye") + "._vistrel._tcp.local.", "SRV"));

    std::thread other([&] { responder->close(); });
    responder->close();
    other.join();
    responder->close();
    responder->unregister_service();
    EXPECT_THROW(responder->register_service(info_for("Tavrin Bye", "PC-B.local.", {HOME})), MdnsError);
}

TEST_F(MdnsNetns, ASecondResponderTakesTheNextName) {
    auto first = started({HOME});
    auto second = started({PEER});
    EXPECT_EQ(first->register_service(info_for("Tavrin", "PC-A.local.", {HOME})), "Tavrin._vistrel._tcp.local.");
    EXPECT_EQ(second->register_service(info_for("Tavrin", "PC-B.local.", {PEER})), "Tavrin (2)._vistrel._tcp.local.");
    EXPECT_EQ(first->registered_name(), "Tavrin._vistrel._tcp.local.");

    // Both answer a browse, each for its own name.
    auto observer = peer_observer();
    DnsMessage browse;
    browse.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR});
    const auto answered_both = [](const auto& heard) {
        const auto any_ptr_to = [&](const std::string& name) {
            return std::any_of(heard.begin(), heard.end(), [&](const auto& h) { return ptr_to(h.message, name); });
        };
        return any_ptr_to("Tavrin._vistrel._tcp.local.") && any_ptr_to("Tavrin (2)._vistrel._tcp.local.");
    };
    // Asked again each second as a browser does: a record multicast in the last second (the second
    // responder's announcement) is not multicast again at once.
    bool both = false;
    for (int attempt = 0; attempt < 5 && !both; ++attempt) {
        observer->send(browse);
        both = observer->wait_for(answered_both, 1200ms);
    }
    EXPECT_TRUE(both);
}

TEST_F(MdnsNetns, SimultaneousRegistrationsEndWithTwoNames) {
    auto first = started({HOME});
    auto second = started({PEER});
    auto one = std::async(std::launch::async, [&] { return first->register_service(info_for("Tavrin", "PC-A.local.", {HOME})); });
    auto two = std::async(std::launch::async, [&] { return second->register_service(info_for("Tavrin", "PC-B.local.", {PEER})); });
    std::vector<std::string> names = {one.get(), two.get()};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Tavrin (2)._vistrel._tcp.local.", "Tavrin._vistrel._tcp.local."}));
}

TEST_F(MdnsNetns, AConflictAfterAnnouncingRenamesInTheBackground) {
    auto responder = started({HOME});
    const std::string name = responder->register_service(info_for("Tavrin", "PC-A.local.", {HOME}));
    auto observer = peer_observer();
    DnsMessage claim;
    claim.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    claim.answers.push_back(srv_record(name_from_text(name), {0, 0, 1, {"Intruder", "local"}}, 120, true));
    observer->send(claim);

    const bool renamed = observer->wait_for(
        [](const auto& heard) {
            return std::any_of(heard.begin(), heard.end(), [](const auto& h) {
                return h.message.is_response() && ptr_to(h.message, "Tavrin (2)._vistrel._tcp.local.");
            });
        },
        10s);
    EXPECT_TRUE(renamed);
    EXPECT_EQ(responder->registered_name(), "Tavrin (2)._vistrel._tcp.local.");
}

// The AirPlay server's two services as it reports them.
std::vector<ServiceInfo> airplay_companions() {
    ServiceInfo video;
    video.service_type = "_airplay._tcp.local.";
    video.port = 47001;
    video.properties = {{"deviceid", "AA:BB:CC:DD:EE:FF"}, {"model", "AppleTV3,2"}};
    ServiceInfo audio = video;
    audio.service_type = "_raop._tcp.local.";
    audio.label_prefix = "AABBCCDDEEFF@";
    audio.properties = {{"am", "AppleTV3,2"}, {"cn", "0,1,2,3"}};
    return {video, audio};
}

TEST_F(MdnsNetns, CompanionsAreAnsweredBesideTheInstanceOnTheFirstAddressOnly) {
    // dig asks from HOME: an asker on the first address's subnet, then on another subnet.
    for (const bool home_first : {true, false}) {
        SCOPED_TRACE(home_first ? "home address first" : "home address second");
        const std::vector<std::string> addresses = home_first ? std::vector{HOME, SECOND} : std::vector{SECOND, HOME};
        auto responder = started(addresses);
        responder->set_companions(airplay_companions());
        EXPECT_EQ(responder->register_service(info_for("Tavrin Pair", "PC-P.local.", addresses)),
                  "Tavrin Pair._vistrel._tcp.local.");
        EXPECT_EQ(dig("_vistrel._tcp.local.", "PTR"), "Tavrin\\032Pair._vistrel._tcp.local.\n");
        if (home_first) {
            EXPECT_EQ(dig("_airplay._tcp.local.", "PTR"), "Tavrin\\032Pair._airplay._tcp.local.\n");
            EXPECT_EQ(dig("Tavrin\\032Pair._airplay._tcp.local.", "SRV"), "0 0 47001 PC-P.local.\n");
            EXPECT_EQ(dig("AABBCCDDEEFF@Tavrin\\032Pair._raop._tcp.local.", "TXT"), "\"am=AppleTV3,2\" \"cn=0,1,2,3\"\n");
        } else {
            EXPECT_TRUE(unanswered("_airplay._tcp.local.", "PTR"));
            EXPECT_TRUE(unanswered("_raop._tcp.local.", "PTR"));
        }
        responder->close();
    }
}

TEST_F(MdnsNetns, AConflictOnACompanionRenamesThemAllAndTheyCanBeWithdrawn) {
    auto responder = started({HOME});
    responder->set_companions(airplay_companions());
    responder->register_service(info_for("Tavrin", "PC-A.local.", {HOME}));
    {
        // Another socket on the port would take dig's unicast questions: gone before dig asks.
        auto observer = peer_observer();
        DnsMessage claim;
        claim.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
        claim.answers.push_back(srv_record(name_from_text("AABBCCDDEEFF@Tavrin._raop._tcp.local."),
                                           {0, 0, 1, {"Other-TV", "local"}}, 120, true));
        observer->send(claim);
        EXPECT_TRUE(observer->wait_for(
            [](const auto& heard) {
                return std::any_of(heard.begin(), heard.end(), [](const auto& h) {
                    return h.message.is_response() && ptr_to(h.message, "Tavrin (2)._airplay._tcp.local.");
                });
            },
            10s));
    }
    EXPECT_EQ(responder->registered_name(), "Tavrin (2)._vistrel._tcp.local.");
    EXPECT_EQ(dig("_raop._tcp.local.", "PTR"), "AABBCCDDEEFF\\@Tavrin\\032\\(2\\)._raop._tcp.local.\n");

    // The server stopped: its records go, the instance stays.
    responder->set_companions({});
    EXPECT_TRUE(unanswered("_airplay._tcp.local.", "PTR"));
    EXPECT_EQ(dig("_vistrel._tcp.local.", "PTR"), "Tavrin\\032\\(2\\)._vistrel._tcp.local.\n");
}

// Forged responses, each claiming the name in use at that moment: 25 in 7.5 s.
TEST_F(MdnsNetns, ForgedConflictsSlowTheNameDownButNeverWithdrawIt) {
    auto responder = started({HOME});
    responder->register_service(info_for("Tavrin", "PC-A.local.", {HOME}));
    auto observer = peer_observer();
    for (int forged = 0; forged < 25; ++forged) {
        const std::string name = responder->registered_name();
        ASSERT_FALSE(name.empty()) << "withdrawn after " << forged << " forged conflicts";
        DnsMessage claim;
        claim.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
        claim.answers.push_back(srv_record(name_from_text(name), {0, 0, 1, {"Intruder", "local"}}, 120, true));
        observer->send(claim);
        std::this_thread::sleep_for(300ms);
    }
    // Once the forging stops, a name gets through and is answered again.
    const std::size_t forging_ended = observer->heard().size();
    DnsMessage browse;
    browse.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR});
    bool answered = false;
    for (int second = 0; second < 30 && !answered; ++second) {
        observer->send(browse);
        answered = observer->wait_for(
            [&](const auto& heard) {
                const std::string name = responder->registered_name();
                return !name.empty() && std::any_of(heard.begin() + static_cast<std::ptrdiff_t>(forging_ended), heard.end(),
                                                    [&](const auto& h) { return h.message.is_response() && ptr_to(h.message, name); });
            },
            1s);
    }
    EXPECT_TRUE(answered) << "still unannounced; registered name: '" << responder->registered_name() << "'";
}

// A host that forges mDNS traffic from `source`: from port 5353, to the group on `source`'s
// interface, or straight to HOME (how an off-link source reaches us). Send-only: it takes none of
// the port's unicast traffic, so dig can ask meanwhile.
class Forger {
public:
    explicit Forger(const std::string& source) {
        namespace ip = boost::asio::ip;
        _socket.open(ip::udp::v4());
        _socket.set_option(ip::udp::socket::reuse_address(true));
        _socket.bind({ip::make_address_v4(source), 5353});
        _socket.set_option(ip::multicast::outbound_interface(ip::make_address_v4(source)));
        _socket.set_option(ip::multicast::hops(255));
    }
    void multicast(const DnsMessage& message) { _send(message, {boost::asio::ip::make_address_v4("224.0.0.251"), 5353}); }
    void to_home(const DnsMessage& message) { _send(message, {boost::asio::ip::make_address_v4(HOME), 5353}); }

private:
    void _send(const DnsMessage& message, const boost::asio::ip::udp::endpoint& target) {
        _socket.send_to(boost::asio::buffer(encode_message(message)), target);
    }
    boost::asio::io_context _io;
    boost::asio::ip::udp::socket _socket{_io};
};

// Another host's response claiming `instance` with other data.
DnsMessage claim_of(const std::string& instance) {
    DnsMessage claim;
    claim.flags = FLAG_RESPONSE | FLAG_AUTHORITATIVE;
    claim.answers.push_back(srv_record(name_from_text(instance), {0, 0, 1, {"Intruder", "local"}}, 120, true));
    return claim;
}

// A probe for `instance` whose data sorts after any of ours: it wins every tie-break.
DnsMessage winning_probe_for(const std::string& instance) {
    DnsMessage probe;
    probe.questions.push_back({name_from_text(instance), TYPE_ANY, CLASS_IN, false});
    probe.authorities.push_back(srv_record(name_from_text(instance), {0xFFFF, 0xFFFF, 0xFFFF, {"zz", "local"}}, 120, true));
    return probe;
}

struct ContestCase {
    const char* name;
    bool claim_first;                                 // one forged conflict before the rest
    DnsMessage (*forged_for)(const std::string& instance);
    std::chrono::milliseconds period;
};
std::ostream& operator<<(std::ostream& out, const ContestCase& c) { return out << c.name; }

class MdnsNetnsContest : public MdnsNetns, public ::testing::WithParamInterface<ContestCase> {};

// A forger that contests whatever name is in use at that moment, every period, for 30 s at most:
// the instance and both companions are answered to dig while it goes on, under a name it no
// longer moves.
TEST_P(MdnsNetnsContest, AForgerCannotKeepTheServicesUnanswered) {
    const ContestCase& c = GetParam();
    auto responder = started({HOME});
    responder->set_companions(airplay_companions());
    responder->register_service(info_for("Tavrin", "PC-A.local.", {HOME}));
    Forger forger(PEER);
    if (c.claim_first) forger.multicast(claim_of(responder->registered_name()));
    std::atomic<bool> forging{true};
    std::thread forged([&] {
        for (auto until = std::chrono::steady_clock::now() + 30s; forging && std::chrono::steady_clock::now() < until;) {
            if (const std::string name = responder->registered_name(); !name.empty()) forger.multicast(c.forged_for(name));
            std::this_thread::sleep_for(c.period);
        }
    });
    const std::vector<std::string> services = {"_vistrel._tcp.local.", "_airplay._tcp.local.", "_raop._tcp.local."};
    std::vector<std::string> unanswered_services = services;
    const auto began = std::chrono::steady_clock::now();
    while (!unanswered_services.empty() && std::chrono::steady_clock::now() - began < 25s) {
        std::erase_if(unanswered_services,
                      [](const std::string& service) { return dig(service, "PTR", "+tries=1").ends_with("local.\n"); });
        if (!unanswered_services.empty()) std::this_thread::sleep_for(500ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::string kept = responder->registered_name();
    std::this_thread::sleep_for(3s);  // the forger goes on against the name in use
    forging = false;
    forged.join();
    ASSERT_TRUE(unanswered_services.empty()) << "never answered in 25 s of forging: " << unanswered_services.front()
                                             << "; name being probed: " << kept;
    std::printf("%s: all three services answered %.1f s into the forging, as %s\n", c.name, seconds, kept.c_str());
    EXPECT_EQ(responder->registered_name(), kept) << "the forger still moves the name";
}

INSTANTIATE_TEST_SUITE_P(
    Forgers, MdnsNetnsContest,
    ::testing::Values(
        // Each lost tie-break defers the same name a second; the forger probes again within it.
        ContestCase{"winning_probes", true, winning_probe_for, 800ms},
        // Too slow for 15 conflicts in 10 s, too fast for any probing to finish in between.
        ContestCase{"conflicts_below_the_slow_down", false, claim_of, 750ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A host off our subnets claims the name and out-probes it all through the registration: neither
// counts, and the name is registered unchanged while it goes on.
TEST_F(MdnsNetns, ClaimsAndProbesFromOffLinkAreIgnored) {
    run_tool({"ip", "addr", "replace", "203.0.113.7/32", "dev", "lo"});
    auto responder = started({HOME});
    Forger far("203.0.113.7");
    const std::string name = "Tavrin Far._vistrel._tcp.local.";
    std::atomic<bool> forging{true};
    std::thread forged([&] {
        for (int sent = 0; sent < 200 && forging; ++sent) {  // 10 s at most
            far.to_home(claim_of(name));
            far.to_home(winning_probe_for(name));
            std::this_thread::sleep_for(50ms);
        }
    });
    auto registered = std::async(std::launch::async, [&] { return responder->register_service(info_for("Tavrin Far", "PC-F.local.", {HOME})); });
    const bool done_while_forging = registered.wait_for(8s) == std::future_status::ready;
    forging = false;
    forged.join();
    EXPECT_TRUE(done_while_forging) << "still probing after 8 s of off-link forging";
    EXPECT_EQ(registered.get(), name);
    EXPECT_EQ(responder->registered_name(), name);
}

// dig asks for each service from HOME eight times, a round of three each half second, while
// queries for the same records are forged from HOME at other ports, two a second: each of dig's
// queries is answered.
TEST_F(MdnsNetns, ForgedQueriesFromAQueriersAddressDoNotStarveIt) {
    namespace ip = boost::asio::ip;
    auto responder = started({HOME});
    responder->set_companions(airplay_companions());
    responder->register_service(info_for("Tavrin Shared", "PC-S.local.", {HOME}));
    DnsMessage query;
    query.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR, CLASS_IN, false});
    query.questions.push_back({{"_airplay", "_tcp", "local"}, TYPE_PTR, CLASS_IN, false});
    query.questions.push_back({{"_raop", "_tcp", "local"}, TYPE_PTR, CLASS_IN, false});
    const auto packet = encode_message(query);
    std::atomic<bool> forging{true};
    std::thread forged([&] {
        for (int sent = 0; sent < 120 && forging; ++sent) {  // 60 s at most
            boost::asio::io_context io;
            ip::udp::socket socket(io, ip::udp::endpoint(ip::make_address_v4(HOME), 0));
            socket.send_to(boost::asio::buffer(packet), {ip::make_address_v4(HOME), 5353});
            std::this_thread::sleep_for(500ms);
        }
    });
    std::map<std::string, int> answered;
    const std::vector<std::string> services = {"_vistrel._tcp.local.", "_airplay._tcp.local.", "_raop._tcp.local."};
    for (int round = 0; round < 8; ++round) {
        for (const auto& service : services) answered[service] += dig(service, "PTR", "+tries=1").ends_with("local.\n") ? 1 : 0;
        std::this_thread::sleep_for(400ms);  // a querier's pace, not a flood of its own
    }
    forging = false;
    forged.join();
    for (const auto& service : services) EXPECT_EQ(answered[service], 8) << service;
}

// The answer to `query` sent from `source`:`port` (0: any port) to the responder by unicast, or
// nothing within two seconds.
std::optional<DnsMessage> ask_directly(const std::string& source, std::uint16_t port, const DnsMessage& query) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    ip::udp::socket socket(io, ip::udp::v4());
    socket.set_option(ip::udp::socket::reuse_address(true));
    socket.bind({ip::make_address_v4(source), port});
    socket.send_to(boost::asio::buffer(encode_message(query)), {ip::make_address_v4(HOME), 5353});
    std::vector<std::uint8_t> buffer(9216);
    pollfd ready{socket.native_handle(), POLLIN, 0};
    if (::poll(&ready, 1, 2000) != 1) return std::nullopt;
    const std::size_t size = socket.receive(boost::asio::buffer(buffer));
    return decode_message(std::span(buffer.data(), size));
}

struct UnicastAsker {
    const char* name;
    std::string source;
    std::uint16_t port;  // 5353 with the unicast-response bit; else a one-shot (legacy) querier
    bool answered;
};

TEST_F(MdnsNetns, UnicastAnswersGoOnlyToAskersOnOurSubnets) {
    // An address from nowhere near our subnets, so that a forged source can be played here.
    run_tool({"ip", "addr", "replace", "203.0.113.7/32", "dev", "lo"});
    auto responder = started({HOME});
    const std::string name = responder->register_service(info_for("Tavrin Near", "PC-N.local.", {HOME}));
    const std::vector<UnicastAsker> askers = {
        {"peer, one-shot", PEER, 0, true},
        {"peer, unicast-response bit", PEER, 5353, true},
        {"off-link, one-shot", "203.0.113.7", 0, false},
        {"off-link, unicast-response bit", "203.0.113.7", 5353, false},
    };
    for (const auto& asker : askers) {
        SCOPED_TRACE(asker.name);
        DnsMessage query;
        query.id = 0x4242;
        query.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR, CLASS_IN, asker.port == 5353});
        const auto reply = ask_directly(asker.source, asker.port, query);
        EXPECT_EQ(reply.has_value(), asker.answered);
        if (reply) {
            EXPECT_TRUE(ptr_to(*reply, name));
        }
        std::this_thread::sleep_for(1100ms);  // apart from the multicast limit on answers
    }
}

TEST_F(MdnsNetns, AQueryFloodGetsAtMostOneMulticastAnswerASecond) {
    auto responder = started({HOME});
    responder->set_companions(airplay_companions());
    const std::string name = responder->register_service(info_for("Tavrin Flood", "PC-F.local.", {HOME}));
    std::this_thread::sleep_for(1500ms);  // past the second announcement
    auto observer = peer_observer();
    DnsMessage browse;
    browse.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR});
    browse.questions.push_back({{"_airplay", "_tcp", "local"}, TYPE_PTR});
    const auto began = std::chrono::steady_clock::now();
    for (int query = 0; query < 300; ++query) {
        observer->send(browse);
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::this_thread::sleep_for(500ms);  // the last delayed answer
    const auto heard = observer->heard();
    for (const std::string& instance : {name, std::string("Tavrin Flood._airplay._tcp.local.")}) {
        SCOPED_TRACE(instance);
        const auto answers = std::count_if(heard.begin(), heard.end(), [&](const auto& h) {
            return h.message.is_response() && ptr_to(h.message, instance);
        });
        EXPECT_GE(answers, 1);
        EXPECT_LE(answers, static_cast<long>(seconds) + 2) << "answers to 300 queries in " << seconds << " s";
    }
}

// Forged one-shot queries in the name of a host on our link: it gets at most one answer a second,
// so the responder cannot be turned on it as a reflector.
TEST_F(MdnsNetns, AForgedQueryFloodGetsTheAskerAtMostOneUnicastAnswerASecond) {
    namespace ip = boost::asio::ip;
    auto responder = started({HOME});
    responder->set_companions(airplay_companions());
    const std::string name = responder->register_service(info_for("Tavrin Mirror", "PC-M.local.", {HOME}));
    const std::string airplay = "Tavrin Mirror._airplay._tcp.local.";
    boost::asio::io_context io;
    ip::udp::socket victim(io, ip::udp::endpoint(ip::make_address_v4(PEER), 0));
    DnsMessage query;
    query.id = 0x5151;
    query.questions.push_back({{"_vistrel", "_tcp", "local"}, TYPE_PTR, CLASS_IN, false});
    query.questions.push_back({{"_airplay", "_tcp", "local"}, TYPE_PTR, CLASS_IN, false});
    const auto packet = encode_message(query);
    const auto began = std::chrono::steady_clock::now();
    for (int sent = 0; sent < 300; ++sent) {
        victim.send_to(boost::asio::buffer(packet), {ip::make_address_v4(HOME), 5353});
        std::this_thread::sleep_for(5ms);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    long answers = 0;
    long airplay_answers = 0;
    std::vector<std::uint8_t> buffer(9216);
    pollfd ready{victim.native_handle(), POLLIN, 0};
    while (::poll(&ready, 1, 500) == 1) {
        const std::size_t size = victim.receive(boost::asio::buffer(buffer));
        const DnsMessage reply = decode_message(std::span(buffer.data(), size));
        answers += ptr_to(reply, name) ? 1 : 0;
        airplay_answers += ptr_to(reply, airplay) ? 1 : 0;
    }
    for (const long count : {answers, airplay_answers}) {
        EXPECT_GE(count, 1) << "the asker is on our link: it is answered";
        EXPECT_LE(count, static_cast<long>(seconds) + 2) << "answers to 300 queries in " << seconds << " s";
    }
}

TEST_F(MdnsNetns, StartRefusesAddressesItCannotUse) {
    EXPECT_THROW(MdnsResponder({"10.99.0.1"}).start(), OsError);  // not an address of this host
    EXPECT_THROW(MdnsResponder({HOME, "10.99.0.1"}).start(), OsError);
    EXPECT_THROW(MdnsResponder({"fe80::1"}).start(), MdnsError);
    EXPECT_THROW(MdnsResponder({}).start(), MdnsError);
    MdnsResponder not_started({HOME});
    EXPECT_THROW(not_started.register_service(info_for("T", "PC.local.", {HOME})), MdnsError);
    // A record that cannot be encoded fails before anything is sent.
    auto responder = started({HOME});
    EXPECT_THROW(responder->register_service(info_for("T", "PC.local.", {"no address"})), MdnsError);
    EXPECT_EQ(responder->registered_name(), "");
}

class MdnsAvahi : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VISTREL_NETNS") || !std::getenv("VISTREL_MDNS_AVAHI"))
            GTEST_SKIP() << "runs inside run-in-netns with mdns_peer_side.sh avahi";
    }
};

TEST_F(MdnsAvahi, BrowsesResolvesAndSeesTheGoodbye) {
    const std::string label = "Tavrin 投屏 Avahi";
    ChildProcess browse({"avahi-browse", "--parsable", "--resolve", "_vistrel._tcp"});
    auto responder = started({SECOND, HOME});
    responder->register_service(info_for(label, "DESKTOP-7.local.", {SECOND, HOME}));

    const std::string resolved_prefix = "=;vpeer0;IPv4;" + escaped(label) + ";_vistrel._tcp;local;DESKTOP-7.local;";
    ASSERT_TRUE(browse.wait_for_text(resolved_prefix, 15s)) << browse.output();
    const std::string out = browse.output();
    const std::string line = out.substr(out.find(resolved_prefix), out.find('\n', out.find(resolved_prefix)) - out.find(resolved_prefix));
    const std::string rest = line.substr(resolved_prefix.size());  // address;port;txt
    EXPECT_TRUE(rest.starts_with(SECOND + ";") || rest.starts_with(HOME + ";")) << line;
    EXPECT_NE(rest.find(";45880;"), std::string::npos) << line;
    for (const char* entry : {"\"v=2\"", "\"id=f00d\"", "\"codec=h264\"", "\"quality=auto\""})
        EXPECT_NE(rest.find(entry), std::string::npos) << entry << " in " << line;

    responder->unregister_service();
    EXPECT_TRUE(browse.wait_for_text("-;vpeer0;IPv4;" + escaped(label) + ";_vistrel._tcp;local", 10s)) << browse.output();
}

TEST_F(MdnsAvahi, WeRenameWhenAvahiHoldsTheName) {
    ChildProcess publish({"avahi-publish", "-s", "Tavrin Clash", "_vistrel._tcp", "45880", "v=2"});
    ASSERT_TRUE(publish.wait_for_text("Established under name 'Tavrin Clash'", 15s)) << publish.output();

    auto responder = started({HOME});
    EXPECT_EQ(responder->register_service(info_for("Tavrin Clash", "PC-A.local.", {HOME})),
              "Tavrin Clash (2)._vistrel._tcp.local.");
    const std::string listed = run_tool({"avahi-browse", "--parsable", "--terminate", "_vistrel._tcp"});
    EXPECT_NE(listed.find(";Tavrin\\032Clash;"), std::string::npos) << listed;
    EXPECT_NE(listed.find(";Tavrin\\032Clash\\032\\0402\\041;"), std::string::npos) << listed;  // avahi escapes ( and )
}

TEST_F(MdnsAvahi, AvahiRenamesWhenWeHoldTheName) {
    auto responder = started({HOME});
    const std::string name = responder->register_service(info_for("Tavrin Held", "PC-A.local.", {HOME}));
    ChildProcess publish({"avahi-publish", "-s", "Tavrin Held", "_vistrel._tcp", "45880", "v=2"});
    EXPECT_TRUE(publish.wait_for_text("Established under name 'Tavrin Held #2'", 15s)) << publish.output();
    EXPECT_EQ(responder->registered_name(), name);
}

}  // namespace
}  // namespace vistrel::mdns
