// The real AirPlay server (airplay-runtime in the build folder, made by scripts/build-airplay.sh)
// run by the AirPlay manager inside a network namespace of its own, with a scripted AirPlay
// client (airplay_client.py) speaking /info and the first session set-up. The approval prompt is
// watched on a real hub through a page client and answered through the approval manager, as the
// page's answer arrives. The mirror stream itself is streamed by tests/e2e/program/airplay_mirror.mjs.
#include "airplay/airplay_manager.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/companion_services.hpp"
#include "core/log.hpp"
#include "core/event.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "player/player_hub.hpp"
#include "receiver/mdns/mdns_responder.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/page_client.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vistrel {
namespace {

// The hotspot comes first, so the server is given an address that is not the namespace's default.
constexpr const char* HOTSPOT = "192.168.137.1";
constexpr const char* WIFI = "192.168.1.20";
// With -p 47000 the server takes 47000-47002 and serves RTSP on the second port.
constexpr const char* RTSP_PORT = "47001";
constexpr auto DEADLINE = 20s;  // only to keep a broken test from hanging
// The approval time-out (30 s) and a margin, for a prompt nobody answers.
constexpr auto UNANSWERED = 45s;

using testing::poll_until;

std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof(buffer), pipe)) out += buffer;
        pclose(pipe);
    }
    return out;
}

// Runs the scripted client; its output lines ("info 200", "setup 403", "connection closed").
std::future<std::string> run_client(const std::string& device_id, int hold_seconds = 3) {
    const std::string command = std::string("python3 ") + VISTREL_AIRPLAY_CLIENT + " " + HOTSPOT + " " + RTSP_PORT +
                                " 'Lab iPad' iPad8,1 " + device_id + " 50 " + std::to_string(hold_seconds);
    return std::async(std::launch::async, [command] { return output_of(command); });
}

// Whether the server takes TCP connections on its RTSP port yet.
bool rtsp_listening() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(std::stoi(RTSP_PORT)));
    inet_pton(AF_INET, HOTSPOT, &address.sin_addr);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

// The records an mDNS question out of the interface holding `address` brings back.
std::string mdns_answers(const std::string& address, const std::string& service) {
    return output_of(std::string("python3 ") + VISTREL_MDNS_QUERY + " " + address + " " + service + " 3");
}

bool contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// A one-shot question straight to `address`:5353, as dig asks it.
std::string dig(const std::string& address, const std::string& name) {
    return output_of("dig +short +time=2 +tries=2 -p 5353 @" + address + " " + name + " PTR");
}

// The receiver's own record, which the server's services join.
mdns::ServiceInfo receiver_record() {
    mdns::ServiceInfo info;
    info.instance_label = "Meeting Room";
    info.host_name = "MEETING-PC.local.";
    info.addresses = {HOTSPOT, WIFI};
    info.properties = {{"v", "2"}};
    return info;
}

class AirPlayServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VISTREL_NETNS") == nullptr) GTEST_SKIP() << "runs inside run-in-netns only";
        ASSERT_TRUE(fs::is_regular_file(fs::path(VISTREL_AIRPLAY_RESOURCES) / "airplay-runtime" / "bin" / "uxplay"))
            << "no AirPlay runtime: run scripts/build-airplay.sh";
        log::install(std::make_unique<log::Logger>(_root / "receiver.log", 0, _root / "fallback.log", 0));
        _serving = std::thread([this] { _hub.serve(_hub_stop); });
        ASSERT_TRUE(_hub.wait_listening(DEADLINE));
        _arbiter = std::make_unique<SessionArbiter>(_root / "shared");
        _approval = std::make_unique<ConnectionApprovalManager>(_hub);
        AirPlayOptions options;
        options.resource_dir = VISTREL_AIRPLAY_RESOURCES;
        options.restart_delay = 60s;
        // The program's single responder, which announces the server's services for it.
        _responder = std::make_unique<mdns::MdnsResponder>(std::vector<std::string>{HOTSPOT, WIFI});
        _responder->start();
        _responder->register_service(receiver_record());
        options.services_changed = [this](const std::vector<AirPlayService>& services) {
            _responder->set_companions(companion_services(services));
        };
        _manager = std::make_unique<AirPlayManager>(_hub, *_arbiter, std::vector<std::string>{HOTSPOT, WIFI}, "Meeting Room",
                                                    _approval.get(), options);
        _page = std::make_unique<testing::PageClient>(_hub.bound_port());
        ASSERT_TRUE(_page->read_text_containing("\"kind\": \"status\""));
        _manager->start();
        ASSERT_TRUE(poll_until(rtsp_listening, DEADLINE)) << log_text();
    }

    void TearDown() override {
        if (_approval) _approval->shutdown();
        _manager.reset();
        _responder.reset();
        _page.reset();
        _hub_stop.set();
        _hub.shutdown();
        if (_serving.joinable()) _serving.join();
        log::install(nullptr);
    }

    std::string log_text() const { return read_file(_root / "receiver.log").value_or(""); }
    bool log_shows(const std::string& needle, std::chrono::milliseconds within = DEADLINE) const {
        return poll_until([&] { return contains(log_text(), needle); }, within);
    }
    std::string lock_text() const { return read_file(_arbiter->path).value_or(""); }

    // The token of the prompt the page shows for the scripted device.
    std::string prompted_token() {
        const auto message = _page->read_text_containing("\"kind\": \"approval-request\"", DEADLINE);
        if (!message) return "";
        const Json request = Json::parse(*message);
        EXPECT_EQ(request.value("deviceName", ""), "Lab iPad");
        EXPECT_EQ(request.value("model", ""), "iPad8,1");
        EXPECT_EQ(request.value("protocol", ""), "AirPlay");
        return request.value("token", "");
    }

    testing::TempDir _root;
    PlayerHub _hub{0};
    Event _hub_stop;
    std::thread _serving;
    std::unique_ptr<SessionArbiter> _arbiter;
    std::unique_ptr<ConnectionApprovalManager> _approval;
    std::unique_ptr<mdns::MdnsResponder> _responder;
    std::unique_ptr<AirPlayManager> _manager;
    std::unique_ptr<testing::PageClient> _page;
};

TEST_F(AirPlayServerTest, OneResponderAnswersForTheServerOnTheFirstAddressOnly) {
    // The server's own responder stays off: the port has one socket, which a question sent to
    // the host's address therefore reaches.
    EXPECT_TRUE(poll_until([] { return contains(mdns_answers(HOTSPOT, "_airplay._tcp.local"), "Meeting Room._"); }, DEADLINE));
    const std::string sockets = output_of("ss -ulnH 'sport = :5353'");
    EXPECT_EQ(std::count(sockets.begin(), sockets.end(), '\n'), 1) << sockets;
    EXPECT_EQ(dig(WIFI, "_vistrel._tcp.local."), "Meeting\\032Room._vistrel._tcp.local.\n");
    const std::string audio = dig(HOTSPOT, "_raop._tcp.local.");
    EXPECT_TRUE(contains(audio, "\\@Meeting\\032Room._raop._tcp.local.")) << audio;
    for (const std::string service : {"_airplay._tcp.local", "_raop._tcp.local"}) {
        SCOPED_TRACE(service);
        const std::string on_hotspot = mdns_answers(HOTSPOT, service);
        EXPECT_TRUE(contains(on_hotspot, "Meeting Room._")) << on_hotspot;
        EXPECT_TRUE(contains(on_hotspot, std::string("SRV ") + RTSP_PORT)) << on_hotspot;
        EXPECT_TRUE(contains(on_hotspot, std::string("A ") + HOTSPOT)) << on_hotspot;
        EXPECT_FALSE(contains(on_hotspot, std::string("A ") + WIFI)) << on_hotspot;
        const std::string on_wifi = mdns_answers(WIFI, service);
        EXPECT_TRUE(contains(on_wifi, "no answer")) << on_wifi;
    }
}

TEST_F(AirPlayServerTest, DenyAndNoAnswerRefuseTheDeviceAndCloseItsConnection) {
    struct Case {
        const char* what;
        std::optional<bool> answer;  // none: the prompt times out
        std::chrono::milliseconds within;
    };
    const Case cases[] = {{"deny", false, DEADLINE}, {"no answer", std::nullopt, UNANSWERED}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = run_client("AA:BB:CC:DD:EE:01");
        const std::string token = prompted_token();
        ASSERT_FALSE(token.empty()) << log_text();
        if (c.answer) {
            EXPECT_TRUE(_approval->respond(token, *c.answer));
        }
        ASSERT_EQ(client.wait_for(c.within), std::future_status::ready);
        const std::string out = client.get();
        EXPECT_TRUE(contains(out, "info 200")) << out;
        EXPECT_TRUE(contains(out, "setup 403")) << out;
        EXPECT_TRUE(contains(out, "connection closed")) << out;
        EXPECT_FALSE(fs::exists(_arbiter->path));
        EXPECT_FALSE(contains(log_text(), "SESSION_START"));
    }
}

// The prompt holds only its own device's set-up: another device is answered at once (by the
// server's own rule, one client at a time: 409) while the first still waits for the user.
TEST_F(AirPlayServerTest, OtherConnectionsAreServedWhileAPromptWaits) {
    auto waiting = run_client("AA:BB:CC:DD:EE:05");
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    auto other = run_client("AA:BB:CC:DD:EE:06");
    ASSERT_EQ(other.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = other.get();
    EXPECT_TRUE(contains(out, "info 409")) << out;
    EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(_approval->respond(token, false));
    ASSERT_EQ(waiting.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(contains(waiting.get(), "setup 403"));
}

TEST_F(AirPlayServerTest, AllowedDeviceClaimsTheDisplayUntilItsConnectionEnds) {
    auto client = run_client("AA:BB:CC:DD:EE:02");
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(token, true));
    EXPECT_TRUE(poll_until([&] { return lock_text() == "airplay"; }, DEADLINE)) << log_text();
    EXPECT_TRUE(log_shows("VISTREL_EVENT SESSION_START device=Lab_iPad"));
    ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = client.get();
    EXPECT_TRUE(contains(out, "setup 200")) << out;
    EXPECT_TRUE(contains(out, "connection open")) << out;
    // The client has gone: the server ends the session and removes its claim itself.
    EXPECT_TRUE(log_shows("VISTREL_EVENT SESSION_END")) << log_text();
    EXPECT_TRUE(poll_until([&] { return !fs::exists(_arbiter->path); }, DEADLINE));
    EXPECT_TRUE(_manager->process_running());
}

TEST_F(AirPlayServerTest, TerminatedServerRemovesItsClaim) {
    auto client = run_client("AA:BB:CC:DD:EE:03", 30);
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(token, true));
    ASSERT_TRUE(poll_until([&] { return lock_text() == "airplay"; }, DEADLINE)) << log_text();
    // Shutdown keeps the manager from clearing the claim: what goes is the server's doing.
    _manager->shutdown();
    EXPECT_TRUE(poll_until([&] { return !fs::exists(_arbiter->path); }, DEADLINE)) << log_text();
    EXPECT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
}

TEST_F(AirPlayServerTest, ExistingClaimRefusesTheDeviceWithBusy) {
    {
        std::ofstream(_arbiter->path, std::ios::binary) << "android";
    }
    auto client = run_client("AA:BB:CC:DD:EE:04");
    ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = client.get();
    EXPECT_TRUE(contains(out, "setup 403")) << out;
    EXPECT_TRUE(contains(out, "connection closed")) << out;
    EXPECT_TRUE(log_shows("AirPlay request rejected: another session is active")) << log_text();
    EXPECT_EQ(lock_text(), "android");
    EXPECT_FALSE(contains(log_text(), "Waiting for user approval"));
}

}  // namespace
}  // namespace vistrel
