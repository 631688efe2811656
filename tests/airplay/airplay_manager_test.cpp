// The AirPlay manager against the server double (tests/fakes/airplay), copied into a temporary
// resource folder as airplay-runtime/bin/uxplay. Statuses and statistics are observed on a real
// hub through a page client. The double listens on nothing.
#include "airplay/airplay_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "core/event.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "player/player_hub.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/env_guard.hpp"
#include "airplay/relay_stand_in.hpp"
#include "support/page_client.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vistrel {
namespace {

constexpr auto DEADLINE = 10s;  // only to keep a broken test from hanging
// Long enough that a restart within the deadline can only come from a wake-up, not the timer.
constexpr auto NO_TIMER_RESTART = 60s;
constexpr const char* WIFI = "192.168.1.20";
constexpr const char* HOTSPOT = "192.168.137.1";

using testing::poll_until;

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

void write_text(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

class AirPlayManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        _install_double(bundled());
        log::install(std::make_unique<log::Logger>(_root / "receiver.log", 0, _root / "fallback.log", 0));
        _serving = std::thread([this] { _hub.serve(_hub_stop); });
        ASSERT_TRUE(_hub.wait_listening(DEADLINE));
        _arbiter = std::make_unique<SessionArbiter>(_root / "shared");
        _approval = std::make_unique<ConnectionApprovalManager>(_hub, DEADLINE);
        _options.resource_dir = _root / "resources";
        _options.restart_delay = NO_TIMER_RESTART;
    }

    void TearDown() override {
        _approval->shutdown();
        _manager.reset();
        _page.reset();
        _hub_stop.set();
        _hub.shutdown();
        if (_serving.joinable()) _serving.join();
        _approval.reset();
        log::install(nullptr);
    }

    fs::path bundled() const { return _root / "resources" / "airplay-runtime"; }
    fs::path lock_file() const { return _arbiter->path; }
    fs::path go_file() const { return _root / "go"; }

    // The double, where the shipped folder holds the server.
    static void _install_double(const fs::path& folder) {
        fs::create_directories(folder / "bin");
        fs::copy_file(VISTREL_FAKE_UXPLAY, folder / "bin" / "uxplay");
    }

    void write_script(const std::string& script) { write_text(_root / "script.txt", script); }

    AirPlayManager& start(std::vector<std::string> addresses, std::string name = "Living Room") {
        _manager = std::make_unique<AirPlayManager>(_hub, *_arbiter, std::move(addresses), std::move(name),
                                                    _approval.get(), _options);
        _manager->start();
        return *_manager;
    }

    // One entry per run of the double: {"args": [...], "env": {...}, "pid": n}.
    std::vector<Json> runs() const {
        std::vector<Json> out;
        for (const auto& line : testing::whole_lines(_root / "record.jsonl")) out.push_back(Json::parse(line));
        return out;
    }
    Json wait_for_run(std::size_t number) const {
        EXPECT_TRUE(poll_until([&] { return runs().size() >= number; })) << "run " << number << " never started";
        const auto all = runs();
        return all.size() >= number ? all[number - 1] : Json::object();
    }

    std::string log_text() const { return read_file(_root / "receiver.log").value_or(""); }
    bool log_shows(const std::string& needle) const {
        return poll_until([&] { return log_text().find(needle) != std::string::npos; });
    }

    // A page in the hub's client set, past its initial status.
    testing::PageClient& page() {
        if (!_page) {
            _page = std::make_unique<testing::PageClient>(_hub);
            EXPECT_TRUE(_page->read_text_containing("\"kind\": \"status\""));
        }
        return *_page;
    }

    testing::TempDir _root;
    testing::EnvGuard _script_env{"FAKE_UXPLAY_SCRIPT", (_root / "script.txt").string()};
    testing::EnvGuard _record_env{"FAKE_UXPLAY_RECORD", (_root / "record.jsonl").string()};
    PlayerHub _hub{0};
    Event _hub_stop;
    std::thread _serving;
    std::unique_ptr<SessionArbiter> _arbiter;
    std::unique_ptr<ConnectionApprovalManager> _approval;
    AirPlayOptions _options;
    std::unique_ptr<AirPlayManager> _manager;
    std::unique_ptr<testing::PageClient> _page;
};

// ---- where the server runs from ----

// A copy in the shared data folder (where an earlier version installed it, and where any account
// may write) is never run: only the program's own folder is.
TEST_F(AirPlayManagerTest, ServerRunsFromTheProgramsFolderNeverFromTheSharedFolder) {
    const fs::path planted = _root / "shared" / "runtime" / "uxplay-1.74-vistrel-9";
    write_text(planted / ".vistrel-runtime", "uxplay-1.74-vistrel-9");
    write_text(planted / "bin" / "uxplay", "#!/bin/sh\ntouch '" + (_root / "planted-ran").string() + "'\n");
    fs::permissions(planted / "bin" / "uxplay", fs::perms::owner_all);
    write_script("hold\n");
    start({WIFI});
    const Json run = wait_for_run(1);
    EXPECT_EQ(_manager->runtime_dir(), bundled());
    EXPECT_EQ(run["env"]["PATH"], (bundled() / "bin").string() + ":" + env_value("PATH"));
    EXPECT_FALSE(fs::exists(_root / "planted-ran"));
    EXPECT_FALSE(fs::exists(_root / "shared" / "runtime" / "uxplay-1.74-vistrel-9" / "bin" / "vistrel-fake-uxplay"))
        << "nothing is copied into the shared folder";
}

TEST_F(AirPlayManagerTest, MissingRuntimeShowsTheStartFailureAndRunsNoServer) {
    fs::remove_all(bundled());
    page();
    start({WIFI});
    EXPECT_EQ(page().read_text_containing("\"kind\": \"status\""),
              "{\"kind\": \"status\", \"state\": \"error\", \"title\": \"AirPlay 接收模块启动失败\", "
              "\"detail\": \"请查看接收端日志；Android 投屏仍可继续使用\", \"deviceName\": \"\", \"width\": 0, "
              "\"height\": 0, \"fps\": 0, \"quality\": \"auto\", \"protocol\": \"\", \"bitrate\": 0, "
              "\"latencyMs\": -1.0, \"decoder\": \"\"}");
    const std::string missing = "AirPlay runtime missing: " + (bundled() / "bin" / "uxplay").string();
    EXPECT_TRUE(log_shows("Unable to use the bundled AirPlay runtime"));
    EXPECT_TRUE(log_shows(missing));
    EXPECT_NE(_manager->last_error().find(missing), std::string::npos);
    EXPECT_FALSE(_manager->process_running());
    EXPECT_EQ(log_text().find("Starting AirPlay service"), std::string::npos);
}

TEST_F(AirPlayManagerTest, RuntimeThatLostItsServerIsRetriedAfterEachPause) {
    write_script("exit 0\n");
    _options.restart_delay = 50ms;
    start({WIFI});
    wait_for_run(1);
    fs::remove(bundled() / "bin" / "uxplay");
    EXPECT_TRUE(poll_until([&] { return count_of(log_text(), "AirPlay process failed") >= 3; }))
        << "every failed start is logged and tried again after the pause";
    EXPECT_FALSE(_manager->last_error().empty());
    EXPECT_FALSE(_manager->process_running());
}

// ---- command line, environment and configuration changes ----

TEST_F(AirPlayManagerTest, ServerRunsOnlyWhileAnAddressExistsWithTheContractCommandLine) {
    write_script("hold\n");
    auto& manager = start({});
    EXPECT_FALSE(manager.process_running());

    manager.update_discovery({WIFI, HOTSPOT}, "Living Room");
    const Json first = wait_for_run(1);
    EXPECT_EQ(first["args"], Json({"-n", "Living Room", "-nh", "-p", "47000", "-reset", "5", "-nofreeze", "-vsync",
                                   "no", "-vs", "autovideosink"}));
    const Json& env = first["env"];
    EXPECT_EQ(env["VISTREL_MDNS_IPV4"], WIFI);
    EXPECT_EQ(env["PATH"], (bundled() / "bin").string() + ":" + env_value("PATH"));
    for (const char* gstreamer : {"GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SCANNER", "GST_REGISTRY"})
        EXPECT_FALSE(env.contains(gstreamer)) << gstreamer << ": the server uses no GStreamer";
    EXPECT_EQ(env["VISTREL_SESSION_LOCK"], lock_file().string());
    EXPECT_EQ(env["VISTREL_APPROVAL_INPUT"], "1");
    EXPECT_FALSE(env.contains("VISTREL_APPROVAL_FILE")) << "no answer goes through a file";
    EXPECT_EQ(env["FAKE_UXPLAY_RECORD"], (_root / "record.jsonl").string()) << "the program's own environment is kept";
    EXPECT_FALSE(env.contains("VISTREL_MDNS_BY_RECEIVER")) << "nobody takes its services: it announces them itself";
    EXPECT_TRUE(env.contains("VISTREL_VIDEO_PORT") && env.contains("VISTREL_VIDEO_TOKEN"))
        << "the server shows nothing itself: its stream goes to the page";
    EXPECT_TRUE(log_shows("Starting AirPlay service port=47000"));
    ASSERT_TRUE(poll_until([&] { return manager.process_running(); }));
    EXPECT_EQ(manager.process_id(), first["pid"].get<long>());

    // All addresses gone: the server ends and is not started again until one comes back.
    manager.update_discovery({}, "Living Room");
    EXPECT_TRUE(log_shows("AirPlay discovery configuration changed name=Living Room addresses=none"));
    EXPECT_TRUE(log_shows("AirPlay service exited code=-15"));
    EXPECT_TRUE(poll_until([&] { return !manager.process_running(); }));
    manager.update_discovery({HOTSPOT}, "Living Room");
    EXPECT_EQ(wait_for_run(2)["env"]["VISTREL_MDNS_IPV4"], HOTSPOT);
    EXPECT_EQ(runs().size(), 2u) << "no run without an address";
}

// The services the server reports go to the receiver's responder as they come, and are withdrawn
// when it ends; a line that does not hold a service of its own is dropped.
TEST_F(AirPlayManagerTest, ReportedServicesAreHandedOnAndWithdrawnWhenTheServerEnds) {
    const std::string txt = "08" "70773D66616C7365";  // "pw=false"
    write_script("event SERVICE type=_raop._tcp port=47001 prefix=A1B2@ txt=" + txt +
                 "\nevent SERVICE type=_http._tcp port=80 prefix= txt=" + txt +
                 "\nevent SERVICE type=_airplay._tcp port=47001 prefix= txt=" + txt + "\nwait-for " + go_file().string() +
                 "\nexit 0\n---\nhold\n");
    std::mutex lock;
    std::vector<std::vector<std::string>> calls;  // the service types of each call
    _options.services_changed = [&](const std::vector<AirPlayService>& services) {
        std::vector<std::string> types;
        for (const auto& service : services) types.push_back(service.service_type + " " + service.label_prefix);
        std::lock_guard guard(lock);
        calls.push_back(types);
    };
    const auto seen = [&] {
        std::lock_guard guard(lock);
        return calls;
    };
    start({WIFI});
    EXPECT_EQ(wait_for_run(1)["env"]["VISTREL_MDNS_BY_RECEIVER"], "1");
    ASSERT_TRUE(poll_until([&] { return seen().size() >= 2; }));
    EXPECT_TRUE(log_shows("Invalid AirPlay service line"));
    write_text(go_file(), "go");
    ASSERT_TRUE(poll_until([&] { return seen().size() >= 3; }));
    using Types = std::vector<std::string>;
    EXPECT_EQ(seen(), (std::vector<Types>{Types{"_raop._tcp.local. A1B2@"},
                                          Types{"_raop._tcp.local. A1B2@", "_airplay._tcp.local. "}, Types{}}));
}

TEST_F(AirPlayManagerTest, RenameWithoutSessionRestartsAtOnceUnderTheNewName) {
    write_script("hold\n");
    auto& manager = start({WIFI}, "Old Name");
    EXPECT_EQ(wait_for_run(1)["args"][1], "Old Name");

    manager.update_discovery({WIFI}, "Old Name");  // e.g. only a netmask changed
    manager.update_discovery({WIFI}, "New Name");
    EXPECT_EQ(wait_for_run(2)["args"][1], "New Name");
    const std::string log = log_text();
    EXPECT_EQ(count_of(log, "AirPlay discovery configuration changed"), 1u) << "an unchanged hand-over has no effect";
    EXPECT_NE(log.find("AirPlay discovery configuration changed name=New Name addresses=192.168.1.20"), std::string::npos);
    EXPECT_EQ(log.find("deferred"), std::string::npos);
}

struct ChangeCase {
    const char* label;
    std::vector<std::vector<std::string>> address_changes;  // handed over one after another
    std::string new_name;
    bool deferred;
    std::string next_address;  // VISTREL_MDNS_IPV4 of the next run
};
void PrintTo(const ChangeCase& value, std::ostream* out) { *out << value.label; }

class SessionChangeTest : public AirPlayManagerTest, public ::testing::WithParamInterface<ChangeCase> {};

// Run 1 holds an AirPlay session until the test creates the go file; later runs just serve.
TEST_P(SessionChangeTest, RestartWaitsForTheSessionUnlessItsAddressIsGone) {
    const ChangeCase& change = GetParam();
    write_script("claim\nevent SESSION_START device=Lab_iPad\nwait-for " + go_file().string() +
                 "\nrelease\nevent SESSION_END\nhold\n---\nhold\n");
    page();
    auto& manager = start({WIFI});
    EXPECT_TRUE(page().read_text_containing("正在接收 Lab iPad"));
    ASSERT_TRUE(poll_until([&] { return _arbiter->owner() == AIRPLAY_OWNER; }));

    for (const auto& addresses : change.address_changes) manager.update_discovery(addresses, change.new_name);

    if (change.deferred) {
        EXPECT_TRUE(log_shows("AirPlay refresh deferred until the active session ends"));
        write_text(go_file(), "");
        EXPECT_TRUE(page().read_text_containing("\"state\": \"waiting\""));
        // Run 1 lived to tell the session's end: the change did not cut it short.
        EXPECT_TRUE(log_shows("INFO VISTREL_EVENT SESSION_END"));
        EXPECT_EQ(log_text().find("Active AirPlay interface disappeared"), std::string::npos);
    } else {
        EXPECT_TRUE(log_shows("Active AirPlay interface disappeared; restarting immediately"));
        // The terminated server left its claim behind; the supervisor removes it.
        EXPECT_TRUE(poll_until([&] { return !fs::exists(lock_file()); }));
    }
    const Json next = wait_for_run(2);
    EXPECT_EQ(next["args"][1], change.new_name);
    EXPECT_EQ(next["env"]["VISTREL_MDNS_IPV4"], change.next_address);
    if (!change.deferred) {
        EXPECT_EQ(log_text().find("SESSION_END"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, SessionChangeTest,
    ::testing::Values(ChangeCase{"Rename", {{WIFI}}, "Kitchen", true, WIFI},
                      ChangeCase{"HotspotComesUpInFront", {{HOTSPOT, WIFI}}, "Living Room", true, HOTSPOT},
                      ChangeCase{"WifiVanishes", {{HOTSPOT}}, "Living Room", false, HOTSPOT},
                      // after a deferred change the server still announces on the Wi-Fi address
                      ChangeCase{"HotspotThenWifiVanishes", {{HOTSPOT, WIFI}, {HOTSPOT}}, "Living Room", false, HOTSPOT}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(AirPlayManagerTest, SessionEndSetsTheWaitingStatus) {
    write_script("claim\nevent SESSION_START\nrelease\nevent SESSION_END\nhold\n");
    page();
    start({WIFI});
    const auto streaming = page().read_text_containing("\"state\": \"streaming\"");
    ASSERT_TRUE(streaming);
    const Json status = Json::parse(*streaming);
    EXPECT_EQ(status["title"], "正在接收 iPad");
    EXPECT_EQ(status["detail"], "AirPlay 无线投屏");
    EXPECT_EQ(status["deviceName"], "iPad");
    EXPECT_EQ(status["protocol"], "AirPlay");
    EXPECT_EQ(status["decoder"], PAGE_DECODER_LABEL);
    EXPECT_EQ(status["quality"], "auto");
    EXPECT_EQ(page().read_text_containing("\"state\": \"waiting\""),
              "{\"kind\": \"status\", \"state\": \"waiting\", \"title\": \"等待设备连接\", "
              "\"detail\": \"AirPlay 投屏已结束，可使用 Android Tavrin或 iPad AirPlay 重新连接\", \"deviceName\": \"\", "
              "\"width\": 0, \"height\": 0, \"fps\": 0, \"quality\": \"auto\", \"protocol\": \"\", \"bitrate\": 0, "
              "\"latencyMs\": -1.0, \"decoder\": \"\"}");
}

// A server that shows nothing itself: every run is given the relay's port and a token of its own,
// what it sends with its token is shown by the page, and the page's decoder is the one named. One
// that plays no sound is shown as such.
TEST_F(AirPlayManagerTest, ARelayingServerGetsAFreshTokenEachRunAndThePageShowsItsStream) {
    write_script("exit 0\n---\nclaim\nevent SESSION_START device=Lab_iPad\nevent STATS width=1280 height=720 fps=30\nhold\n");
    _options.relay_video = true;
    _options.plays_sound = false;
    _options.restart_delay = 50ms;
    page();
    start({WIFI});
    const Json first = wait_for_run(1)["env"];
    const Json second = wait_for_run(2)["env"];
    ASSERT_TRUE(second.contains("VISTREL_VIDEO_PORT") && second.contains("VISTREL_VIDEO_TOKEN"));
    EXPECT_EQ(first["VISTREL_VIDEO_PORT"], second["VISTREL_VIDEO_PORT"]);
    EXPECT_NE(first["VISTREL_VIDEO_TOKEN"], second["VISTREL_VIDEO_TOKEN"]);

    const auto streaming = page().read_text_containing("\"state\": \"streaming\"");
    ASSERT_TRUE(streaming);
    EXPECT_EQ(Json::parse(*streaming)["decoder"], PAGE_DECODER_LABEL);
    EXPECT_EQ(Json::parse(*streaming)["detail"], "AirPlay 无线投屏（暂不支持声音）");
    const auto stats = page().read_text_containing("\"stream-stats\"");
    ASSERT_TRUE(stats);
    EXPECT_EQ(Json::parse(*stats)["decoder"], PAGE_DECODER_LABEL);

    const auto port = static_cast<unsigned short>(std::stoi(second["VISTREL_VIDEO_PORT"].get<std::string>()));
    testing::StandInServer stale(port);
    stale.send(first["VISTREL_VIDEO_TOKEN"].get<std::string>() + "\n");
    EXPECT_TRUE(stale.closed_by_relay()) << "the ended run's token is no longer taken";
    testing::StandInServer server(port);
    server.send(second["VISTREL_VIDEO_TOKEN"].get<std::string>() + "\n");
    server.send(testing::relay_message(FRAME_KEY, 7, "idr"));
    std::optional<testing::PageMessage> message;
    while ((message = page().read()) && !message->binary) {
    }
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, testing::page_frame(FRAME_KEY, 7, "idr"));
}

TEST_F(AirPlayManagerTest, DisconnectEndsOnlyAnAirPlaySession) {
    write_script("hold\n");
    auto& manager = start({WIFI});
    const long first_pid = wait_for_run(1)["pid"];
    ASSERT_TRUE(poll_until([&] { return manager.process_running(); }));

    ASSERT_TRUE(_arbiter->claim_android());
    EXPECT_FALSE(manager.disconnect_active()) << "an Android session is not ours to end";
    EXPECT_EQ(manager.process_id(), first_pid);
    _arbiter->release_android();

    write_text(lock_file(), "airplay");  // the server's claim
    EXPECT_TRUE(manager.disconnect_active());
    EXPECT_TRUE(log_shows("AirPlay service exited code=-15"));
    EXPECT_NE(wait_for_run(2)["pid"].get<long>(), first_pid) << "started again at once";
    EXPECT_TRUE(poll_until([&] { return !fs::exists(lock_file()); })) << "the ended server's claim is removed";
}

// ---- event lines ----

TEST_F(AirPlayManagerTest, StatisticsLinesBecomeStreamStatsAndBusyIsLogged) {
    ASSERT_TRUE(_arbiter->claim_android());
    write_script(
        "say 2024-05-01 12:00:00 uxplay: VISTREL_EVENT STATS width=1920.7 height=1080 fps=59.94 bitrate=8000000\n"
        "event STATS width=1 fps=fast\n"
        "event STATS width=1280 height=720 latency=0\n"
        "claim\n"
        "hold\n");
    page();
    start({WIFI});
    EXPECT_EQ(page().read_text_containing("stream-stats"),
              "{\"kind\": \"stream-stats\", \"protocol\": \"AirPlay\", \"width\": 1920, \"height\": 1080, \"fps\": 59.94, "
              "\"bitrate\": 8000000, \"latencyMs\": -1.0, \"decoder\": \"WebCodecs（优先硬件）\"}");
    EXPECT_EQ(page().read_text_containing("stream-stats"),
              "{\"kind\": \"stream-stats\", \"protocol\": \"AirPlay\", \"width\": 1280, \"height\": 720, \"fps\": 0.0, "
              "\"bitrate\": 0, \"latencyMs\": 0.0, \"decoder\": \"WebCodecs（优先硬件）\"}")
        << "the line with fps=fast was dropped";
    EXPECT_TRUE(log_shows("AirPlay: 2024-05-01 12:00:00 uxplay: VISTREL_EVENT STATS width=1920.7"));
    EXPECT_TRUE(log_shows("AirPlay request rejected: another session is active"));
    EXPECT_EQ(_arbiter->owner(), ANDROID_OWNER);
}

struct ApprovalCase {
    const char* label;
    std::string token;
    bool paused;                    // new connections paused before the request
    std::optional<bool> answer;     // the user's answer, when asked
    std::optional<std::string> word;  // the answer written, or nothing when none can be
};
void PrintTo(const ApprovalCase& value, std::ostream* out) { *out << value.label; }

class ApprovalAnswerTest : public AirPlayManagerTest, public ::testing::WithParamInterface<ApprovalCase> {};

// The answer goes to the server's standard input; a file in the shared folder, as an earlier
// version read its answer from, is left alone.
TEST_P(ApprovalAnswerTest, AnswerReachesTheServerOnItsInput) {
    const ApprovalCase& request = GetParam();
    write_script("event APPROVAL_REQUEST device=Nobody model=none\n"
                 "event APPROVAL_REQUEST token=" + request.token + " device=Lab_iPad model=iPad_Pro\n"
                 "await-answer " + request.token + "\nhold\n");
    if (request.paused) _approval->set_accepting(false);
    start({WIFI});

    if (request.answer) {
        ASSERT_TRUE(poll_until([&] { return _approval->pending_json().has_value(); }));
        const Json pending = Json::parse(*_approval->pending_json());
        EXPECT_EQ(pending["token"], request.token);
        EXPECT_EQ(pending["protocol"], "AirPlay");
        EXPECT_EQ(pending["deviceName"], "Lab iPad");
        EXPECT_EQ(pending["model"], "iPad Pro");
        EXPECT_TRUE(_approval->respond(request.token, *request.answer));
    }
    if (request.word) {
        EXPECT_TRUE(log_shows("fake-uxplay answer=" + *request.word)) << "the server read the answer";
    } else {
        EXPECT_TRUE(log_shows("Unable to send AirPlay approval response"));
    }
    EXPECT_FALSE(fs::exists(_root / "shared" / "airplay-approval.response"));
    EXPECT_EQ(log_text().find("Waiting for user approval protocol=AirPlay device=Nobody"), std::string::npos)
        << "a request without token asks nobody";
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ApprovalAnswerTest,
    ::testing::Values(ApprovalCase{"Allowed", "tok42", false, true, "allow"},
                      ApprovalCase{"Denied", "tok42", false, false, "deny"},
                      ApprovalCase{"Paused", "tok42", true, std::nullopt, "deny"},
                      ApprovalCase{"NonAsciiToken", "t\xC3\xB6k", true, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- exit ----

TEST_F(AirPlayManagerTest, ExitKillsAServerThatIgnoresTerminationAndKeepsItsClaim) {
    write_script("ignore-term\nclaim\nevent SESSION_START device=Lab_iPad\nhold\n");
    _options.termination_wait = 300ms;
    auto& manager = start({WIFI});
    ASSERT_TRUE(poll_until([&] { return _arbiter->owner() == AIRPLAY_OWNER; }));
    ASSERT_TRUE(log_shows("VISTREL_EVENT SESSION_START"));  // SIGTERM is ignored from here on

    std::thread second([&] { manager.shutdown(); });  // the window-closed handler and main's end
    manager.shutdown();
    second.join();

    EXPECT_TRUE(log_shows("AirPlay service exited code=-9")) << "killed after the wait";
    EXPECT_FALSE(manager.process_running());
    _manager.reset();  // the supervisor has ended its last run
    EXPECT_EQ(read_file(lock_file()), "airplay") << "the claim is left for the next start to clear";
    EXPECT_EQ(runs().size(), 1u) << "no new server after exit";
}

}  // namespace
}  // namespace vistrel
