// The AirPlay supervisor against a server that keeps crashing: the double (tests/fakes/airplay)
// claims the display, reports a session and statistics, and then dies, by an exit code or by a
// signal the test sends. The double listens on nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "airplay/airplay_manager.hpp"
#include "core/log.hpp"
#include "core/event.hpp"
#include "core/json_text.hpp"
#include "core/paths.hpp"
#include "load_support.hpp"
#include "player/player_hub.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/env_guard.hpp"
#include "support/page_client.hpp"
#include "support/poll.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vistrel;
using namespace vistrel::testing;

namespace {

constexpr auto PAUSE = 200ms;
constexpr int CRASHES_BY_EXIT = 5;

// Runs 1 to 5 die with exit code 3 right after their session began; later runs hold their
// session until the test kills them.
std::string crashing_script() {
    const std::string session =
        "claim\nevent SESSION_START device=Loop_iPad\nevent STATS width=1280 height=720 fps=30 bitrate=2000000\n";
    std::string script;
    for (int run = 0; run < CRASHES_BY_EXIT; ++run) script += session + "exit 3\n---\n";
    return script + session + "hold\n";
}

class AirPlayCrashLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // Killed servers leave no core files behind (the limit passes to the children).
        const rlimit no_core{0, 0};
        ASSERT_EQ(::setrlimit(RLIMIT_CORE, &no_core), 0);
        fs::create_directories(root / "resources" / "airplay-runtime" / "bin");
        fs::copy_file(VISTREL_FAKE_UXPLAY, root / "resources" / "airplay-runtime" / "bin" / "uxplay");
        std::ofstream(root / "script.txt", std::ios::binary) << crashing_script();
        log::install(std::make_unique<log::Logger>(root / "receiver.log", 0, root / "fallback.log", 0));
        serving = std::thread([this] { hub.serve(hub_stop); });
        ASSERT_TRUE(hub.wait_listening(10s));
        page = std::make_unique<PageClient>(hub);
        ASSERT_TRUE(page->read_text_containing("\"kind\": \"status\""));
    }
    void TearDown() override {
        approval.shutdown();
        manager.reset();
        page.reset();
        hub_stop.set();
        hub.shutdown();
        if (serving.joinable()) serving.join();
        log::install(nullptr);
    }

    std::vector<long> run_pids() const {
        std::vector<long> pids;
        for (const auto& line : whole_lines(root / "record.jsonl")) pids.push_back(Json::parse(line)["pid"].get<long>());
        return pids;
    }
    bool runs_reach(std::size_t count) const {
        return poll_until([&] { return run_pids().size() >= count; }, 30s);
    }
    std::string log_text() const { return read_file(root / "receiver.log").value_or(""); }
    // Waits until run `number` has claimed the display and its statistics line has been read; its pid.
    pid_t in_session(std::size_t number) {
        if (!runs_reach(number)) return 0;
        const long pid = run_pids()[number - 1];
        const std::string stats_line = "fake-uxplay[" + std::to_string(pid) + "] INFO VISTREL_EVENT STATS";
        const bool holding = poll_until([&] { return log_text().find(stats_line) != std::string::npos; }) &&
                             arbiter.owner() == AIRPLAY_OWNER;
        return holding ? static_cast<pid_t>(pid) : 0;
    }

    TempDir root;
    EnvGuard script_env{"FAKE_UXPLAY_SCRIPT", (root / "script.txt").string()};
    EnvGuard record_env{"FAKE_UXPLAY_RECORD", (root / "record.jsonl").string()};
    PlayerHub hub{0};
    Event hub_stop;
    std::thread serving;
    SessionArbiter arbiter{root / "shared"};
    ConnectionApprovalManager approval{hub};
    std::unique_ptr<AirPlayManager> manager;
    std::unique_ptr<PageClient> page;
};

TEST_F(AirPlayCrashLoop, SupervisorRestartsAfterEveryCrashAndStopsCleanly) {
    AirPlayOptions options;
    options.resource_dir = root / "resources";
    options.restart_delay = PAUSE;
    manager = std::make_unique<AirPlayManager>(hub, arbiter, std::vector<std::string>{"192.168.1.20"}, "Loop Room",
                                               &approval, options);
    manager->start();

    // Five crashes by exit code, then two by signal, each in the middle of a session.
    ASSERT_TRUE(runs_reach(CRASHES_BY_EXIT + 1));
    for (const auto& [run, signal] : {std::pair{CRASHES_BY_EXIT + 1, SIGABRT}, std::pair{CRASHES_BY_EXIT + 2, SIGKILL}}) {
        const pid_t pid = in_session(run);
        ASSERT_NE(pid, 0) << "run " << run;
        ASSERT_EQ(::kill(pid, signal), 0);
    }
    ASSERT_NE(in_session(CRASHES_BY_EXIT + 3), 0);  // alive, in its session: now the program exits
    manager->shutdown();
    manager.reset();  // joins the supervisor

    const std::string log = log_text();
    EXPECT_EQ(occurrences(log, "AirPlay service exited code=3"), static_cast<std::size_t>(CRASHES_BY_EXIT));
    EXPECT_EQ(occurrences(log, "AirPlay service exited code=-6"), 1u);
    EXPECT_EQ(occurrences(log, "AirPlay service exited code=-9"), 1u);
    EXPECT_EQ(occurrences(log, "AirPlay service exited code=-15"), 1u) << "terminated at exit";
    // Every crash left its claim behind and the supervisor removed it: each new server could
    // claim the display, none found it taken.
    EXPECT_EQ(log.find("AirPlay request rejected: another session is active"), std::string::npos);
    EXPECT_EQ(log.find("AirPlay process failed"), std::string::npos);

    const auto pids = run_pids();
    EXPECT_EQ(pids.size(), static_cast<std::size_t>(CRASHES_BY_EXIT + 3)) << "no server after the exit";
    for (const long pid : pids) EXPECT_TRUE(::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH) << "server " << pid << " is gone";
    EXPECT_EQ(read_file(arbiter.path), "airplay") << "the last server's claim is left for the next start";

    // Every run's session reached the page as a status and statistics.
    std::size_t streaming = 0, stats = 0;
    while (const auto message = page->read(2s)) {
        streaming += message->data.find("\"title\": \"正在接收 Loop iPad\"") != std::string::npos;
        stats += message->data.find("\"kind\": \"stream-stats\", \"protocol\": \"AirPlay\", \"width\": 1280") !=
                 std::string::npos;
    }
    EXPECT_EQ(streaming, pids.size());
    EXPECT_EQ(stats, pids.size());
}

}  // namespace
