// The real AirPlay server (airplay-runtime in the build folder, made by scripts/build-airplay.sh)
// run by the AirPlay manager inside a network namespace of its own, with a scripted AirPlay
// client (airplay_client.py) speaking /info and the first session set-up. The approval prompt is
// watched on a real hub through a page client and answered through the approval manager, as the
// page's answer arrives. The mirror stream itself is streamed by tests/e2e/program/airplay_mirror.mjs.
// With $VISTREL_AIRPLAY_SERVER the same suite runs another server executable, laid out as
// bin/uxplay of a runtime folder of its own.
#include "airplay/airplay_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/companion_services.hpp"
#include "core/log.hpp"
#include "core/event.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "platform/process.hpp"
#include "player/player_hub.hpp"
#include "receiver/mdns/mdns_responder.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/page_client.hpp"
#include "support/poll.hpp"
#include "support/poll_readable.hpp"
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
// `options`: the client's own, for a stream.
// `name`: the device name the set-up gives.
std::future<std::string> run_client(const std::string& device_id, int hold_seconds = 3, const std::string& options = "",
                                    const std::string& name = "Lab iPad") {
    const std::string command = std::string("python3 ") + VISTREL_AIRPLAY_CLIENT + " " + HOTSPOT + " " + RTSP_PORT + " '" +
                                name + "' iPad8,1 " + device_id + " 50 " + std::to_string(hold_seconds) + " " + options;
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

// The server under test: $VISTREL_AIRPLAY_SERVER, or the runtime's in the build folder.
fs::path server_under_test() {
    if (const char* server = std::getenv("VISTREL_AIRPLAY_SERVER")) return server;
    return fs::path(VISTREL_AIRPLAY_RESOURCES) / "airplay-runtime" / "bin" / "uxplay";
}

// The resource folder the manager installs the runtime from: a runtime with only bin/uxplay for
// a server given by $VISTREL_AIRPLAY_SERVER.
fs::path resource_folder(const fs::path& root) {
    if (!std::getenv("VISTREL_AIRPLAY_SERVER")) return VISTREL_AIRPLAY_RESOURCES;
    const fs::path resources = root / "resources";
    fs::create_directories(resources / "airplay-runtime" / "bin");
    fs::copy_file(server_under_test(), resources / "airplay-runtime" / "bin" / "uxplay");
    return resources;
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
        ASSERT_TRUE(fs::is_regular_file(server_under_test()))
            << "no AirPlay server " << server_under_test() << ": run scripts/build-airplay.sh";
        log::install(std::make_unique<log::Logger>(_root / "receiver.log", 0, _root / "fallback.log", 0));
        _serving = std::thread([this] { _hub.serve(_hub_stop); });
        ASSERT_TRUE(_hub.wait_listening(DEADLINE));
        _arbiter = std::make_unique<SessionArbiter>(_root / "shared");
        _approval = std::make_unique<ConnectionApprovalManager>(_hub);
        AirPlayOptions options;
        options.resource_dir = resource_folder(_root.path());
        options.restart_delay = 60s;
        options.relay_sound = true;
        // The program's single responder, which announces the server's services for it.
        _responder = std::make_unique<mdns::MdnsResponder>(std::vector<std::string>{HOTSPOT, WIFI});
        _responder->start();
        _responder->register_service(receiver_record());
        options.services_changed = [this](const std::vector<AirPlayService>& services) {
            _responder->set_companions(companion_services(services));
        };
        _manager = std::make_unique<AirPlayManager>(_hub, *_arbiter, std::vector<std::string>{HOTSPOT, WIFI}, "Meeting Room",
                                                    _approval.get(), options);
        _page = std::make_unique<testing::PageClient>(_hub);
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
    // The same in what was logged after the first `from` bytes.
    bool log_shows_after(std::size_t from, const std::string& needle, std::chrono::milliseconds within = DEADLINE) const {
        return poll_until(
            [&] {
                const std::string text = log_text();
                return contains(text.substr(std::min(from, text.size())), needle);
            },
            within);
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
        const char* device_id;  // a refused device is not asked about again from its address
    };
    const Case cases[] = {{"deny", false, DEADLINE, "AA:BB:CC:DD:EE:01"},
                          {"no answer", std::nullopt, UNANSWERED, "AA:BB:CC:DD:EE:08"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto client = run_client(c.device_id);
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

// A set-up that waits for the user turns no other device away: a second iPad at another address
// gets its answers and waits in the same line, and is prompted once the first is refused.
TEST_F(AirPlayServerTest, ASecondDeviceWaitsInLineWhileAPromptWaits) {
    auto first = run_client("AA:BB:CC:DD:EE:05", 3, std::string("--source ") + WIFI);
    const std::string first_token = prompted_token();
    ASSERT_FALSE(first_token.empty()) << log_text();
    ASSERT_TRUE(log_shows(std::string("address=") + WIFI + " id=AA:BB:CC:DD:EE:05")) << log_text();
    auto second = run_client("AA:BB:CC:DD:EE:06");
    ASSERT_TRUE(log_shows(std::string("address=") + HOTSPOT + " id=AA:BB:CC:DD:EE:06")) << log_text();
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(_approval->respond(first_token, false));
    ASSERT_EQ(first.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(contains(first.get(), "setup 403"));
    const std::string second_token = prompted_token();
    ASSERT_FALSE(second_token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(second_token, true));
    ASSERT_EQ(second.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = second.get();
    EXPECT_TRUE(contains(out, "info 200")) << out;
    EXPECT_TRUE(contains(out, "setup 200")) << out;
}

// One set-up after another from another host, a new device id each time, nobody at the PC: the
// real iPad is still prompted (within the first prompt's 30 s and the line's turn), not refused.
TEST_F(AirPlayServerTest, ACrowdOfSetUpsFromOneHostLeavesTheDeviceItsPrompt) {
    std::vector<std::future<std::string>> crowd;
    for (int i = 0; i < 6; ++i) {
        crowd.push_back(run_client("02:00:00:00:00:" + std::to_string(10 + i), 0, std::string("--source ") + WIFI, "Crowd"));
        std::this_thread::sleep_for(300ms);
    }
    auto device = run_client("AA:BB:CC:DD:EE:41");
    const auto prompted = _page->read_text_containing("\"deviceName\": \"Lab iPad\"", UNANSWERED);
    ASSERT_TRUE(prompted) << log_text();
    const std::string token = Json::parse(*prompted).value("token", "");
    EXPECT_TRUE(_approval->respond(token, true));
    ASSERT_EQ(device.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = device.get();
    EXPECT_TRUE(contains(out, "info 200")) << out;
    EXPECT_TRUE(contains(out, "setup 200")) << out;
    for (auto& member : crowd) EXPECT_EQ(member.wait_for(UNANSWERED), std::future_status::ready);
}

// A refusal bars that device at that address only: the same device id from another address is
// asked about again.
TEST_F(AirPlayServerTest, ARefusalBarsOnlyThatAddress) {
    auto refused = run_client("AA:BB:CC:DD:EE:07", 3, std::string("--source ") + WIFI);
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(token, false));
    ASSERT_EQ(refused.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(contains(refused.get(), "setup 403"));
    auto again = run_client("AA:BB:CC:DD:EE:07", 3, std::string("--source ") + WIFI);
    ASSERT_EQ(again.wait_for(DEADLINE), std::future_status::ready);
    EXPECT_TRUE(contains(again.get(), "setup 403"));
    auto elsewhere = run_client("AA:BB:CC:DD:EE:07");
    const std::string asked = prompted_token();
    ASSERT_FALSE(asked.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(asked, false));
    ASSERT_EQ(elsewhere.wait_for(DEADLINE), std::future_status::ready);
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

// A TCP connection to the RTSP port from `source`; -1 when it is not made within 200 ms (an
// attacker does not wait for a server whose queue is full).
int connect_from(const char* source) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<unsigned short>(std::stoi(RTSP_PORT)));
    inet_pton(AF_INET, HOTSPOT, &server.sin_addr);
    int error = 0;
    socklen_t length = sizeof(error);
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) == 0;
    const bool started = bound && (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof(server)) == 0 || errno == EINPROGRESS);
    pollfd writable{fd, POLLOUT, 0};
    const bool connected = started && poll(&writable, 1, 200) == 1 &&
                           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    if (!connected) {
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, 0);
    return fd;
}

// Whether the server closes `fd` (end of stream or a reset) within `limit`.
bool closed_by_server(int fd, std::chrono::milliseconds limit) {
    if (!testing::poll_readable(fd, limit)) return false;
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// An attacker's idle connections from one address: `count` of them held open, each one the server
// closes opened again, until the holder is destroyed (bounded: at most 2,000 connections made).
class IdleConnections {
public:
    IdleConnections(const char* source, int count) {
        _thread = std::thread([this, source, count] { _hold(source, count); });
    }
    ~IdleConnections() {
        _stop.set();
        _thread.join();
    }
    int made() const { return _made; }

private:
    void _hold(const char* source, int count) {
        std::vector<int> open;
        while (!_stop.is_set() && _made < 2000) {
            std::erase_if(open, [](int fd) {
                if (!closed_by_server(fd, 0ms)) return false;
                close(fd);
                return true;
            });
            while (static_cast<int>(open.size()) < count && _made < 2000) {
                const int fd = connect_from(source);
                if (fd < 0) break;
                open.push_back(fd);
                ++_made;
            }
            _stop.wait_for(100ms);
        }
        for (int fd : open) close(fd);
    }

    Event _stop;
    std::atomic<int> _made{0};
    std::thread _thread;
};

// Another LAN host holding idle connections takes no iPad's turn: its own beyond a few make room
// for each other, and each of an iPad's set-ups in a row reaches the prompt.
TEST_F(AirPlayServerTest, IdleConnectionsOfAnotherHostLockNoDeviceOut) {
    IdleConnections attacker(WIFI, 40);
    ASSERT_TRUE(poll_until([&] { return attacker.made() >= 12; }, DEADLINE));
    for (const char* device_id : {"AA:BB:CC:DD:EE:31", "AA:BB:CC:DD:EE:35", "AA:BB:CC:DD:EE:36"}) {
        SCOPED_TRACE(device_id);
        auto client = run_client(device_id);
        const std::string token = prompted_token();
        ASSERT_FALSE(token.empty()) << log_text();
        EXPECT_TRUE(_approval->respond(token, false));
        ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
        const std::string out = client.get();
        EXPECT_TRUE(contains(out, "info 200")) << out;
        EXPECT_TRUE(contains(out, "setup 403")) << out;
    }
}

// A connection that sends nothing, or stops within its first request, is closed within seconds,
// and holds up no other connection meanwhile.
TEST_F(AirPlayServerTest, SilentAndStalledConnectionsAreClosed) {
    struct Case {
        std::string sent;
        const char* device_id;
    };
    const Case cases[] = {{"", "AA:BB:CC:DD:EE:32"}, {"G", "AA:BB:CC:DD:EE:33"},
                          {"GET /info RTSP/1.0\r\nCSeq: 1\r\n", "AA:BB:CC:DD:EE:34"}};
    for (const auto& [start, device_id] : cases) {
        SCOPED_TRACE("sent: " + start);
        const int fd = connect_from(WIFI);
        ASSERT_GE(fd, 0) << log_text();
        ASSERT_EQ(send(fd, start.data(), start.size(), 0), static_cast<ssize_t>(start.size()));
        auto client = run_client(device_id);
        const std::string token = prompted_token();
        EXPECT_FALSE(token.empty()) << log_text();
        if (!token.empty()) {
            EXPECT_TRUE(_approval->respond(token, false));
        }
        EXPECT_TRUE(closed_by_server(fd, DEADLINE));
        close(fd);
        ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
        EXPECT_TRUE(contains(client.get(), "info 200"));
    }
}

// Another host's connections, opened one after another with nothing sent, do not make the server
// drop every connection for missing feedback: no device has a session that sends any.
TEST_F(AirPlayServerTest, ConnectionsWithoutASessionDoNotResetTheServer) {
    const std::size_t before = log_text().size();
    for (int i = 0; i < 12; ++i) {
        const int fd = connect_from(WIFI);
        std::this_thread::sleep_for(1s);
        if (fd >= 0) close(fd);
    }
    EXPECT_FALSE(contains(log_text().substr(before), "lost connection with client")) << log_text().substr(before);
    auto client = run_client("AA:BB:CC:DD:EE:42");
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(token, false));
    ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
}

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
    return count;
}

// Plain connects from another host, up to 200 a second with nothing sent (bounded: 1,000
// connects or 15 s), write a few of the server's lines of each kind per 10 s, not 4 a connect.
TEST_F(AirPlayServerTest, AConnectFloodWritesAFewServerLinesOfEachKind) {
    ASSERT_TRUE(log_shows("Starting AirPlay service"));
    const std::size_t before = log_text().size();
    const auto started = std::chrono::steady_clock::now();
    const auto flood_ends = started + 15s;
    int made = 0;
    while (made < 1000 && std::chrono::steady_clock::now() < flood_ends) {
        for (int i = 0; i < 10; ++i) {
            const int fd = connect_from(WIFI);
            if (fd >= 0) {
                ++made;
                close(fd);
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GE(made, 100);
    std::this_thread::sleep_for(1s);  // the server's last lines through the pipe
    const std::string flood = log_text().substr(before);
    // A kind's few lines in each summary period the flood touched.
    const auto periods = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started) / 10s + 2;
    EXPECT_LE(count_of(flood, "Accepted IPv4 client"), 3u * static_cast<std::size_t>(periods)) << made << " connects\n"
                                                                                              << flood.substr(0, 2000);
    EXPECT_LT(count_of(flood, "AirPlay: "), static_cast<std::size_t>(made)) << flood.substr(0, 2000);
    EXPECT_TRUE(contains(log_text(), "Starting AirPlay service"));
}

// The mirror stream itself, for a server that shows no picture (the front end; the patched UxPlay's
// window is watched under a display by tests/e2e/program/airplay_mirror.mjs): statistics of the
// clip's size, and the session's end when the device stops mirroring (its TEARDOWN answered) or
// walks away (given up after -reset 5 seconds without feedback, its sockets still open).
// The level of `hz` in one channel of interleaved 16-bit stereo (Goertzel), as an amplitude of full scale.
double tone_level(const std::vector<int16_t>& pcm, int channel, double hz) {
    const double w = 2 * 3.14159265358979323846 * hz / 44100;
    double s1 = 0, s2 = 0;
    std::size_t n = 0;
    for (std::size_t i = static_cast<std::size_t>(channel); i < pcm.size(); i += 2, ++n) {
        const double v = pcm[i] / 32767.0 + 2 * std::cos(w) * s1 - s2;
        s2 = s1;
        s1 = v;
    }
    return n == 0 ? 0 : 2 * std::sqrt(s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / static_cast<double>(n);
}

std::uint64_t big_endian_at(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Music from an iPad (ALAC over encrypted RTP) is decoded by the server and reaches the page as
// PCM beside the picture's messages: the tones in their channels at the level sent, the frames'
// times on the sender's clock in order, and the sender's volume.
TEST_F(AirPlayServerTest, MusicIsDecodedAndReachesThePageWithTheSendersVolume) {
#ifndef VISTREL_PLAYFAIR_LIBRARY
    GTEST_SKIP() << "no FairPlay library for the scripted client";
#else
    auto client = run_client("AA:BB:CC:DD:EE:21", 3,
                             std::string("--playfair ") + VISTREL_PLAYFAIR_LIBRARY + " --music 3 --volume -15");
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(token, true));
    std::vector<int16_t> pcm;
    std::vector<std::uint64_t> times;
    std::optional<float> volume;
    const auto until = std::chrono::steady_clock::now() + DEADLINE + DEADLINE;
    while (std::chrono::steady_clock::now() < until && (pcm.size() < 2u * 44100 * 2 || !volume)) {
        const auto message = _page->read(1s);
        if (!message || !message->binary || message->data.size() < FRAME_PREFIX_SIZE) continue;
        const std::string& data = message->data;
        const auto type = static_cast<std::uint8_t>(data[0]);
        if (type == AIRPLAY_VOLUME_MESSAGE && data.size() == FRAME_PREFIX_SIZE + 4) {
            const auto bits = static_cast<std::uint32_t>(big_endian_at(data, FRAME_PREFIX_SIZE, 4));
            float db;
            std::memcpy(&db, &bits, sizeof(db));
            volume = db;
        } else if (type == AIRPLAY_SOUND_MESSAGE) {
            ASSERT_GT(data.size(), FRAME_PREFIX_SIZE + AIRPLAY_SOUND_HEADER_SIZE);
            EXPECT_EQ(big_endian_at(data, FRAME_PREFIX_SIZE, 4), 44100u);
            EXPECT_EQ(static_cast<unsigned char>(data[FRAME_PREFIX_SIZE + 4]), 2u);
            times.push_back(big_endian_at(data, 1, 8));
            for (std::size_t i = FRAME_PREFIX_SIZE + AIRPLAY_SOUND_HEADER_SIZE; i + 1 < data.size(); i += 2)
                pcm.push_back(static_cast<int16_t>(static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8)));
        }
    }
    ASSERT_GE(pcm.size(), 2u * 44100 * 2) << "not two seconds of sound\n" << log_text();
    EXPECT_NEAR(tone_level(pcm, 0, 1000), 0.5, 0.02);
    EXPECT_NEAR(tone_level(pcm, 1, 1500), 0.5, 0.02);
    EXPECT_LT(tone_level(pcm, 0, 1500), 0.02);
    EXPECT_LT(tone_level(pcm, 1, 1000), 0.02);
    ASSERT_TRUE(volume.has_value()) << log_text();
    EXPECT_FLOAT_EQ(*volume, -15.0f);
    ASSERT_GE(times.size(), 2u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        // 352 samples a frame at 44.1 kHz: 7982 µs apart on the sender's clock.
        EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 352e6 / 44100, 50) << "frame " << i;
    }
    ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = client.get();
    EXPECT_TRUE(contains(out, "audio setup 200")) << out;
    EXPECT_TRUE(contains(out, "volume 200")) << out;
#endif
}

// The samples of one channel of interleaved stereo from `first` on, `count` of them: their RMS.
double block_rms(const std::vector<int16_t>& pcm, int channel, std::size_t first, std::size_t count) {
    double sum = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        const double v = pcm[2 * i + static_cast<std::size_t>(channel)] / 32767.0;
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(count));
}

// The sound an iPad sends beside its mirror stream (AAC-ELD over encrypted RTP, each packet three
// times, led by packets without data) is decoded by the server and reaches the page beside the
// picture: every frame's 480 samples, none missing or twice (the frames' times 480 samples apart on
// the sender's clock, no quiet or garbled frame), the tones in their channels at the level the
// encoder was given, and the sender's volume.
TEST_F(AirPlayServerTest, MirrorSoundIsDecodedAndReachesThePageBesideThePicture) {
#ifndef VISTREL_PLAYFAIR_LIBRARY
    GTEST_SKIP() << "no FairPlay library for the scripted client";
#else
    if (!fs::is_regular_file(VISTREL_ELD_ENCODER))
        GTEST_SKIP() << "no AAC-ELD test encoder (tests/airplay/fetch_eld_encoder.sh): " << VISTREL_ELD_ENCODER;
    const fs::path clip = _root / "clip.h264";
    output_of("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 3 -c:v libx264 -bf 0 -g 30 -f h264 " +
              clip.string());
    ASSERT_TRUE(fs::is_regular_file(clip)) << "ffmpeg made no clip";
    auto client = run_client("AA:BB:CC:DD:EE:31", 3,
                             std::string("--playfair ") + VISTREL_PLAYFAIR_LIBRARY + " --stream " + clip.string() +
                                 " --seconds 6 --sound " + VISTREL_ELD_ENCODER + " --volume -15");
    const std::string token = prompted_token();
    ASSERT_FALSE(token.empty()) << log_text();
    EXPECT_TRUE(_approval->respond(token, true));
    constexpr std::size_t FRAME = 480;
    constexpr std::size_t WANTED = 4 * 44100;  // samples of each channel
    std::vector<int16_t> pcm;
    std::vector<std::uint64_t> times;
    std::optional<float> volume;
    int pictures = 0;
    const auto until = std::chrono::steady_clock::now() + DEADLINE + DEADLINE;
    while (std::chrono::steady_clock::now() < until && (pcm.size() < 2 * WANTED || !volume)) {
        const auto message = _page->read(1s);
        if (!message || !message->binary || message->data.size() < FRAME_PREFIX_SIZE) continue;
        const std::string& data = message->data;
        const auto type = static_cast<std::uint8_t>(data[0]);
        if (type >= 1 && type <= 3) {
            ++pictures;
        } else if (type == AIRPLAY_VOLUME_MESSAGE && data.size() == FRAME_PREFIX_SIZE + 4) {
            const auto bits = static_cast<std::uint32_t>(big_endian_at(data, FRAME_PREFIX_SIZE, 4));
            float db;
            std::memcpy(&db, &bits, sizeof(db));
            volume = db;
        } else if (type == AIRPLAY_SOUND_MESSAGE) {
            ASSERT_EQ(data.size(), FRAME_PREFIX_SIZE + AIRPLAY_SOUND_HEADER_SIZE + FRAME * 2 * 2)
                << "not one frame of 480 stereo samples, message " << times.size();
            EXPECT_EQ(big_endian_at(data, FRAME_PREFIX_SIZE, 4), 44100u);
            EXPECT_EQ(static_cast<unsigned char>(data[FRAME_PREFIX_SIZE + 4]), 2u);
            times.push_back(big_endian_at(data, 1, 8));
            for (std::size_t i = FRAME_PREFIX_SIZE + AIRPLAY_SOUND_HEADER_SIZE; i + 1 < data.size(); i += 2)
                pcm.push_back(static_cast<int16_t>(static_cast<unsigned char>(data[i]) | (static_cast<unsigned char>(data[i + 1]) << 8)));
        }
    }
    ASSERT_GE(pcm.size(), 2 * WANTED) << "not four seconds of sound\n" << log_text();
    EXPECT_GT(pictures, 0) << "no picture beside the sound";
    for (std::size_t i = 1; i < times.size(); ++i) {
        // 480 samples a frame at 44.1 kHz: 10884 µs apart on the sender's clock.
        EXPECT_NEAR(static_cast<double>(times[i] - times[i - 1]), 480e6 / 44100, 50) << "frame " << i;
    }
    // The codec's delay (its first frames fade in) left out.
    const std::size_t settled = 10 * FRAME;
    const std::vector<int16_t> steady(pcm.begin() + 2 * settled, pcm.end());
    std::printf("heard %zu frames: 1 kHz left %.4f, 1.5 kHz right %.4f of full scale (sent 0.5)\n", times.size(),
                tone_level(steady, 0, 1000), tone_level(steady, 1, 1500));
    EXPECT_NEAR(tone_level(steady, 0, 1000), 0.5, 0.03);  // within 0.5 dB
    EXPECT_NEAR(tone_level(steady, 1, 1500), 0.5, 0.03);
    EXPECT_LT(tone_level(steady, 0, 1500), 0.01) << "the right channel's tone in the left";
    EXPECT_LT(tone_level(steady, 1, 1000), 0.01) << "the left channel's tone in the right";
    // A sine of amplitude 0.5 has an RMS of 0.354 over any whole frame: a frame lost, repeated out
    // of place or decoded wrongly shows as one off it.
    int off_frames = 0;
    for (std::size_t first = settled; first + FRAME <= pcm.size() / 2; first += FRAME) {
        for (int channel = 0; channel < 2; ++channel) {
            const double rms = block_rms(pcm, channel, first, FRAME);
            if (std::abs(rms - 0.5 / std::sqrt(2.0)) > 0.03) {
                ++off_frames;
                ADD_FAILURE() << "frame at sample " << first << ", channel " << channel << ": RMS " << rms;
            }
        }
        if (off_frames > 5) break;
    }
    ASSERT_TRUE(volume.has_value()) << log_text();
    EXPECT_FLOAT_EQ(*volume, -15.0f);
    ASSERT_EQ(client.wait_for(DEADLINE), std::future_status::ready);
    const std::string out = client.get();
    EXPECT_TRUE(contains(out, "audio setup 200")) << out;
    EXPECT_TRUE(contains(out, "volume 200")) << out;
    EXPECT_TRUE(contains(out, "streaming 640x360")) << out;
    EXPECT_TRUE(contains(out, "teardown 200")) << out;
#endif
}

TEST_F(AirPlayServerTest, MirrorSessionEndsWhenTheDeviceStopsOrWalksAway) {
#ifndef VISTREL_PLAYFAIR_LIBRARY
    GTEST_SKIP() << "no FairPlay library for the scripted client";
#else
    const fs::path clip = _root / "clip.h264";
    output_of("ffmpeg -loglevel error -y -f lavfi -i testsrc2=size=640x360:rate=30 -t 3 -c:v libx264 -bf 0 -g 30 -f h264 " +
              clip.string());
    ASSERT_TRUE(fs::is_regular_file(clip)) << "ffmpeg made no clip";
    struct Case {
        const char* device;
        const char* options;
        const char* client_said;
        const char* server_said;  // how the session's end came
    };
    const Case cases[] = {
        {"AA:BB:CC:DD:EE:11", "", "teardown 200", "Connection closed"},
        {"AA:BB:CC:DD:EE:12", "--end vanish --vanish-hold 20", "vanished", "exceeds limit of 5 seconds"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const std::size_t logged = log_text().size();
        auto client = run_client(c.device, 3,
                                 std::string("--playfair ") + VISTREL_PLAYFAIR_LIBRARY + " --stream " + clip.string() +
                                     " --seconds 4 " + c.options);
        const std::string token = prompted_token();
        ASSERT_FALSE(token.empty()) << log_text();
        EXPECT_TRUE(_approval->respond(token, true));
        EXPECT_TRUE(poll_until([&] { return lock_text() == "airplay"; }, DEADLINE)) << log_text();
        EXPECT_TRUE(log_shows_after(logged, "VISTREL_EVENT STATS width=640 height=360")) << log_text();
        EXPECT_TRUE(log_shows_after(logged, c.server_said)) << log_text();
        EXPECT_TRUE(log_shows_after(logged, "VISTREL_EVENT SESSION_END")) << log_text();
        EXPECT_TRUE(poll_until([&] { return !fs::exists(_arbiter->path); }, DEADLINE));
        ASSERT_EQ(client.wait_for(DEADLINE + DEADLINE), std::future_status::ready);
        const std::string out = client.get();
        EXPECT_TRUE(contains(out, "streaming 640x360")) << out;
        EXPECT_TRUE(contains(out, c.client_said)) << out;
    }
    EXPECT_TRUE(_manager->process_running());
#endif
}

// ---- the server's own command line and announcement, without the manager ----

struct ServiceRecord {
    std::string type, port, prefix;
    std::vector<std::string> txt;  // "key=value", in the record's order
};

// The TXT record's strings (each led by its length byte) from a SERVICE line's hex; the public key
// ("pk") is left out: a server without a key file makes a new one at every start.
std::vector<std::string> txt_strings(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t length = static_cast<unsigned char>(bytes[i]);
        std::string entry = bytes.substr(i + 1, length);
        if (!entry.starts_with("pk=")) strings.push_back(entry);
        i += 1 + length;
    }
    return strings;
}

// A SERVICE line's value of `key` (its values hold no white space).
std::string item(const std::string& line, const std::string& key) {
    std::istringstream parts(line);
    for (std::string part; parts >> part;) {
        if (part.starts_with(key + "=")) return part.substr(key.size() + 1);
    }
    return "";
}

// Starts `server` with the receiver's options (no picture) and reads its SERVICE lines, then ends it.
std::vector<ServiceRecord> reported_services(const fs::path& server, const fs::path& root) {
    platform::ProcessOptions options;
    options.merge_error_output = true;
    options.extra_environment = {{"VISTREL_MDNS_BY_RECEIVER", "1"},
                                 {"VISTREL_MDNS_IPV4", HOTSPOT},
                                 {"VISTREL_SESSION_LOCK", (root / "session.lock").string()}};
    const std::shared_ptr<platform::Process> process = platform::start_process(
        server, {"-n", "Meeting Room", "-nh", "-p", "47100", "-reset", "5", "-nofreeze", "-vsync", "no", "-vs", "0"}, options);
    auto reading = std::async(std::launch::async, [process] {
        std::vector<ServiceRecord> services;
        while (services.size() < 2) {
            const std::optional<std::string> line = process->read_line();
            if (!line) break;
            if (!contains(*line, "VISTREL_EVENT SERVICE")) continue;
            services.push_back({item(*line, "type"), item(*line, "port"), item(*line, "prefix"), txt_strings(item(*line, "txt"))});
        }
        return services;
    });
    reading.wait_for(DEADLINE);
    process->terminate();
    process->wait(DEADLINE);
    return reading.get();
}

bool runs_in_namespace() { return std::getenv("VISTREL_NETNS") != nullptr; }

// The announcement is UxPlay's own with the same options (as UxPlay 1.74 with its GStreamer front
// end announced it, recorded here): the services, ports and TXT records an iPad looks at, and the
// audio service's label prefix naming the same hardware address as the device id.
TEST(AirPlayServerAnnouncement, ServicesAreUxPlaysWithTheSameOptions) {
    if (!runs_in_namespace()) GTEST_SKIP() << "runs inside run-in-netns only";
    testing::TempDir root;
    const std::vector<ServiceRecord> reported = reported_services(server_under_test(), root.path());
    ASSERT_EQ(reported.size(), 2u) << "the server reported no services";
    const ServiceRecord& raop = reported[0];
    const ServiceRecord& airplay = reported[1];
    EXPECT_EQ(raop.type, "_raop._tcp");
    EXPECT_EQ(airplay.type, "_airplay._tcp");
    EXPECT_EQ(raop.port, "47101");
    EXPECT_EQ(airplay.port, "47101");
    EXPECT_EQ(raop.txt, (std::vector<std::string>{"ch=2", "cn=0,1,2,3", "da=true", "et=0,3,5", "vv=2",
                                                  "ft=0x527FFEE6,0x0", "am=AppleTV3,2", "md=0,1,2", "rhd=5.6.0.0",
                                                  "pw=false", "sr=44100", "ss=16", "sv=false", "tp=UDP", "txtvers=1",
                                                  "sf=0x4", "vs=220.68", "vn=65537"}));
    ASSERT_EQ(airplay.txt.size(), 8u);
    const std::string device_id = airplay.txt[0];
    ASSERT_TRUE(device_id.starts_with("deviceid=")) << device_id;
    std::string hex;
    for (const char c : device_id.substr(9))
        if (c != ':') hex += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(raop.prefix, hex + "@");
    EXPECT_EQ(airplay.prefix, "");
    EXPECT_EQ(std::vector<std::string>(airplay.txt.begin() + 1, airplay.txt.end()),
              (std::vector<std::string>{"features=0x527FFEE6,0x0", "pw=false", "flags=0x4", "model=AppleTV3,2",
                                        "pi=2e388006-13ba-4041-9a67-25dd4a43d536", "srcvers=220.68", "vv=2"}));
}

// A server that cannot start says why in its output, which the receiver logs line by line.
TEST(AirPlayServerStart, APortInUseEndsTheServerWithTheCause) {
    if (!runs_in_namespace()) GTEST_SKIP() << "runs inside run-in-netns only";
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(47101);  // the server's RTSP port, the second of its range
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    platform::ProcessOptions options;
    options.merge_error_output = true;
    const auto process = platform::start_process(
        server_under_test(), {"-n", "Meeting Room", "-nh", "-p", "47100", "-reset", "5", "-nofreeze", "-vsync", "no", "-vs", "0"},
        options);
    const platform::CapturedOutput output = process->read_all(DEADLINE);
    close(taken);
    EXPECT_EQ(process->wait(DEADLINE), 1) << output.output;
    EXPECT_TRUE(contains(output.output, "Error starting the AirPlay server's HTTP server: Address already in use"))
        << output.output;
}

// Options the receiver never passes are refused with exit code 1, as UxPlay refuses them.
TEST(AirPlayServerCommandLine, RefusesWhatItDoesNotKnowAndTellsItsVersion) {
    if (!runs_in_namespace()) GTEST_SKIP() << "runs inside run-in-netns only";
    struct Case {
        std::vector<std::string> arguments;
        int exit_code;
        const char* said;
    };
    const Case cases[] = {
        {{"-n", "Meeting Room", "-nh", "-bogus"}, 1, "unknown option -bogus"},
        {{"-reset", "x"}, 1, "\"-reset x\""},
        {{"-p", "80"}, 1, "\"-p 80\""},
        {{"-v"}, 0, "1.74"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.back());
        platform::ProcessOptions options;
        options.merge_error_output = true;
        const auto process = platform::start_process(server_under_test(), c.arguments, options);
        const platform::CapturedOutput output = process->read_all(DEADLINE);
        EXPECT_EQ(process->wait(DEADLINE), c.exit_code) << output.output;
        EXPECT_TRUE(contains(output.output, c.said)) << output.output;
    }
}

}  // namespace
}  // namespace vistrel
