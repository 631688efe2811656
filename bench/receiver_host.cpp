// vistrel-bench-receiver: the receiver's relay half as the program wires it (settings, hub on
// 45882, page server on 45881, arbiter, approval manager, the receiver on 45880/45879 with its
// mDNS announcement), without the window, the tray and the AirPlay manager, and with a stand-in
// user who allows every connection. The benchmarks stream through it and read its CPU time and
// memory from /proc. Binds the receiver's real ports: run it inside run-in-netns only.
//
//   vistrel-bench-receiver --data DIR [--seconds N]
//
// Prints "ready pid=PID key=SECRET" (the window's secret, for the benchmarks' page clients) once
// every port listens, then serves until SIGTERM/SIGINT or N seconds (default 600) have passed,
// stops the components in the program's order and prints "stopped".
// Main thread only; the components run their own threads.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <unistd.h>

#include "core/log.hpp"
#include "bench_support.hpp"
#include "core/settings_store.hpp"
#include "platform/system.hpp"
#include "player/player_http_server.hpp"
#include "player/player_hub.hpp"
#include "player/player_page.hpp"
#include "receiver/vistrel_receiver.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace std::chrono_literals;

namespace {

struct HostOptions {
    fs::path data;
    int seconds = 600;
};

HostOptions parse(int argc, char** argv) {
    const auto values = bench::option_values(argc, argv, 1, {"--data", "--seconds"});
    if (!values.contains("--data")) throw std::invalid_argument("usage: vistrel-bench-receiver --data DIR [--seconds N]");
    HostOptions options;
    options.data = values.at("--data");
    if (values.contains("--seconds")) options.seconds = std::stoi(values.at("--seconds"));
    return options;
}

// Blocks until SIGTERM or SIGINT arrives or `seconds` pass. The signals are blocked in every
// thread (the mask is inherited), so only this wait receives them.
void wait_for_stop(const sigset_t& signals, int seconds) {
    timespec limit{seconds, 0};
    while (true) {
        const int got = sigtimedwait(&signals, nullptr, &limit);
        if (got == SIGTERM || got == SIGINT || got < 0) return;
    }
}

int run(const HostOptions& options) {
    fs::create_directories(options.data);
    log::install(std::make_unique<log::Logger>(options.data / "receiver.log", 2, options.data / "fallback.log", 2));
    log::set_thread_name("MainThread");

    SettingsStore settings(options.data / "settings.json");
    PlayerHub hub;
    SessionArbiter arbiter(options.data);
    ConnectionApprovalManager approval(hub);
    VistrelReceiver receiver(hub, settings, arbiter, approval);
    approval.set_notification_handler(
        [&approval](const PendingApproval& pending) { approval.respond(pending.token, true); });
    PlayerHttpServer http(player_page(), platform::executable_dir() / "assets" / "brand-logo.png", hub.page_secret());

    http.start();
    receiver.start();
    if (!hub.wait_listening(10s)) {
        std::cerr << "vistrel-bench-receiver: the hub does not listen\n";
        return 1;
    }
    for (int i = 0; i < 1000 && !receiver.is_video_listening(); ++i) std::this_thread::sleep_for(10ms);
    if (!receiver.is_video_listening()) {
        std::cerr << "vistrel-bench-receiver: the session port does not listen\n";
        return 1;
    }
    std::cout << "ready pid=" << getpid() << " key=" << hub.page_secret() << std::endl;

    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    wait_for_stop(signals, options.seconds);

    approval.shutdown();
    receiver.shutdown();
    http.shutdown();
    std::cout << "stopped" << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that every thread inherits the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    try {
        return run(parse(argc, argv));
    } catch (const std::exception& error) {
        std::cerr << "vistrel-bench-receiver: " << error.what() << "\n";
        return 2;
    }
}
