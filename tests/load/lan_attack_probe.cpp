// vistrel-lan-attack-probe: one LAN host with many addresses against the receiver, measured.
// Not a test (CTest never runs it, nothing is asserted): it hosts the receiver's relay half on its
// real ports (settings, hub, arbiter, approval manager, receiver with discovery and mDNS) with a
// stand-in user, runs one attack for a bounded time, plays the real sender with the sender
// simulator from the namespace's address, and prints what the real sender met and what the log
// and the process went through. Binds the receiver's ports: run it inside run-in-netns only.
//
//   sudo tests/netns/run-in-netns --link wlan0=192.168.1.20/24 --
//       build/tests/load/vistrel-lan-attack-probe --sender build/vistrel-sender ATTACK [SECONDS]
// (one command line)
//
// ATTACK: connections, hello-turns-refusing, hello-turns-nobody, unanswered, discovery-40-4000,
// discovery-40-1000, discovery-100-4000, mdns-reflection, log-hellos, log-session, log-page, pages.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <limits>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "core/settings_store.hpp"
#include "platform/process.hpp"
#include "player/player_hub.hpp"
#include "receiver/mdns/dns_message.hpp"
#include "receiver/receiver_fixture.hpp"
#include "receiver/udp_asker.hpp"
#include "receiver/vistrel_receiver.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "crowd_support.hpp"
#include "support/page_client.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace vistrel;
using namespace vistrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* REAL_ADDRESS = "192.168.1.20";  // the namespace's link: the real sender's host
constexpr const char* REAL_DEVICE = "Real Pad";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// CPU seconds (user and system) of this process's thread whose name begins with `name`.
double thread_cpu_seconds(const std::string& name) {
    double total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string comm = file_text(base + "/comm");
        if (!comm.starts_with(name.substr(0, 15))) continue;
        const std::string stat = file_text(base + "/stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stol(field);
            if (i == 15) stime = std::stol(field);
        }
        total += static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    ::closedir(tasks);
    return total;
}

// The receiver's relay half on its real ports, logging to a file of its own.
struct Host {
    TempDir dir;
    PlayerHub hub;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SessionArbiter> arbiter;
    std::unique_ptr<ConnectionApprovalManager> approval;
    std::unique_ptr<VistrelReceiver> receiver;
    fs::path log_path;

    Host() {
        log_path = dir / "receiver.log";
        log::install(std::make_unique<log::Logger>(log_path, 2, dir / "fallback.log", 1));
        log::info("Probe start-up line");
        settings = std::make_unique<SettingsStore>(dir / "settings.json");
        arbiter = std::make_unique<SessionArbiter>(dir.path());
        approval = std::make_unique<ConnectionApprovalManager>(hub);
        receiver = std::make_unique<VistrelReceiver>(hub, *settings, *arbiter, *approval);
        receiver->start();
        hub.wait_listening(5s);
        for (int i = 0; i < 100 && !receiver->is_video_listening(); ++i) std::this_thread::sleep_for(50ms);
    }
    ~Host() {
        approval->shutdown();
        receiver->shutdown();
        receiver.reset();
        log::install(nullptr);
    }
    // Bytes in the three log files, and whether the first line is still among them.
    std::pair<std::uintmax_t, bool> log_state() const {
        std::uintmax_t bytes = 0;
        bool start_kept = false;
        for (const char* suffix : {"", ".1", ".2"}) {
            const fs::path path = log_path.string() + suffix;
            std::error_code ec;
            const auto size = fs::file_size(path, ec);
            if (ec) continue;
            bytes += size;
            start_kept = start_kept || read_bytes(path).find("Probe start-up line") != std::string::npos;
        }
        return {bytes, start_kept};
    }
    static std::string read_bytes(const fs::path& path) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (!file) return {};
        std::string out;
        char buffer[65536];
        for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;) out.append(buffer, got);
        std::fclose(file);
        return out;
    }
};

struct Tries {
    int total = 0;
    int ready = 0;
    std::string last;
    std::optional<double> first_ready_after;  // seconds from the start of the tries
    std::vector<std::string> replies;
};

// The real sender: the simulator says hello and prints its reply, again and again until `until`.
Tries real_sender_tries(const std::string& sender, Clock::time_point until, std::chrono::milliseconds pause,
                        bool stop_at_ready) {
    Tries tries;
    const auto start = Clock::now();
    while (Clock::now() < until) {
        platform::ProcessOptions merged;
        merged.merge_error_output = true;
        const auto result = platform::run_tool(
            sender, {"--host", REAL_ADDRESS, "--print-reply-only", "--device-name", REAL_DEVICE}, merged, 60s);
        ++tries.total;
        const bool ready = result.output.find("reply: VISTREL/2 READY") != std::string::npos;
        std::string reply = "no reply";
        for (const char* word : {"READY", "DENIED", "BUSY", "UNSUPPORTED"})
            if (result.output.find(std::string("VISTREL/2 ") + word) != std::string::npos) reply = word;
        tries.replies.push_back(reply + "@" + std::to_string(static_cast<int>(seconds_since(start))) + "s");
        if (ready) {
            ++tries.ready;
            if (!tries.first_ready_after) tries.first_ready_after = seconds_since(start);
            if (stop_at_ready) break;
        }
        std::this_thread::sleep_for(pause);
    }
    return tries;
}

void print_tries(const Tries& tries) {
    std::cout << "real sender: " << tries.ready << " of " << tries.total << " tries READY";
    if (tries.first_ready_after) std::cout << ", first READY " << *tries.first_ready_after << " s after its first hello";
    std::cout << "\n  replies:";
    for (const auto& reply : tries.replies) std::cout << " " << reply;
    std::cout << "\n";
}

void print_log(const Host& host, double seconds, std::uintmax_t bytes_before) {
    const auto [bytes, kept] = host.log_state();
    const double rate = (static_cast<double>(bytes) - static_cast<double>(bytes_before)) / std::max(seconds, 0.001);
    std::cout << "log: " << bytes - bytes_before << " bytes in " << seconds << " s (" << rate << " B/s, "
              << (rate > 0 ? 3'000'000.0 / rate / 60.0 : 0) << " min to fill three files); start-up line "
              << (kept ? "kept" : "GONE") << "\n";
}

// ---- attacks ----------------------------------------------------------------------------------

void connections(Host& host, const std::string& sender, int seconds) {
    UserAtThePc user(*host.approval, REAL_DEVICE, std::nullopt);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::mutex lock;
    std::vector<std::unique_ptr<RawSender>> open;
    std::atomic<int> opened{0};
    Repeater crowd(std::numeric_limits<int>::max(), [&](int i) {  // 32 addresses, 4 each at first, then 13 a second
        try {
            auto connection = std::make_unique<RawSender>(host.receiver->video_port(), "127.0.0.1", crowd_address(1, i % 32));
            connection->send(" ");
            ++opened;
            std::lock_guard guard(lock);
            open.push_back(std::move(connection));
        } catch (const std::exception&) {
        }
        std::this_thread::sleep_for(i < 128 ? 2ms : 75ms);
    }, until);
    Repeater trickle(std::numeric_limits<int>::max(), [&](int) {  // a byte a second on every connection
        std::vector<RawSender*> all;
        {
            std::lock_guard guard(lock);
            for (auto& connection : open) all.push_back(connection.get());
        }
        for (auto* connection : all) connection->send_byte();
        std::this_thread::sleep_for(1s);
    }, until);
    std::this_thread::sleep_for(2s);
    const auto tries = real_sender_tries(sender, until, 2s, false);
    crowd.stop();
    trickle.stop();
    std::cout << "crowd: " << opened.load() << " connections from 32 addresses\n";
    print_tries(tries);
}

void hello_turns(Host& host, const std::string& sender, int seconds, std::optional<std::chrono::milliseconds> refuse_after) {
    UserAtThePc user(*host.approval, REAL_DEVICE, refuse_after);
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::unique_ptr<Repeater>> crowd;
    std::atomic<int> hellos{0};
    for (int a = 0; a < 20; ++a) {
        crowd.push_back(std::make_unique<Repeater>(std::numeric_limits<int>::max(), [&, a](int) {
            try {
                RawSender connection(host.receiver->video_port(), "127.0.0.1", crowd_address(2, a));
                connection.send(hello("Crowd " + std::to_string(a)));
                ++hellos;
                connection.read_line(40s);
            } catch (const std::exception&) {
            }
            std::this_thread::sleep_for(200ms);
        }, until));
    }
    std::this_thread::sleep_for(3s);
    const auto tries = real_sender_tries(sender, until, 1s, false);
    host.approval->set_accepting(false);  // whoever waits is told at once
    crowd.clear();
    std::cout << "crowd: " << hellos.load() << " hellos from 20 addresses; longest line shown " << user.longest_line() << "\n";
    print_tries(tries);
}

void unanswered(Host& host, const std::string& sender, int seconds) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    {
        // A hello from the real sender's own address that nobody answers (30 s).
        RawSender ghost(host.receiver->video_port(), REAL_ADDRESS);
        ghost.send(hello("Ghost"));
        std::cout << "unanswered hello: " << ghost.read_line(40s);
    }
    UserAtThePc user(*host.approval, REAL_DEVICE, std::nullopt);
    print_tries(real_sender_tries(sender, until, 2s, false));
}

void discovery(Host& host, const std::string& sender, int seconds, int addresses, int per_second) {
    const auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::unique_ptr<UdpAsker>> forged;
    for (int a = 0; a < addresses; ++a) forged.push_back(std::make_unique<UdpAsker>(crowd_address(3, a)));
    std::atomic<long> asked{0};
    const int per_ms = std::max(1, per_second / 1000);
    Repeater flood(std::numeric_limits<int>::max(), [&](int i) {
        for (int k = 0; k < per_ms; ++k) {
            forged[static_cast<std::size_t>((per_ms * i + k) % addresses)]->ask("VISTREL_DISCOVER/2", "127.0.0.1",
                                                                              host.receiver->discovery_port());
            ++asked;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / std::max(1, per_second / per_ms)));
    }, until + 30s);
    const auto flood_start = Clock::now();
    const double cpu_before = thread_cpu_seconds("VistrelDiscovery");
    std::this_thread::sleep_for(2s);
    int found = 0;
    int tries = 0;
    while (Clock::now() < until) {
        platform::ProcessOptions merged;
        merged.merge_error_output = true;
        // One question, two seconds to answer it.
        const auto result = platform::run_tool(sender, {"--discover-udp", REAL_ADDRESS, "--discover-only"}, merged, 30s);
        ++tries;
        found += result.output.find("VISTREL_HERE") != std::string::npos || result.exit_code == 0 ? 1 : 0;
        std::this_thread::sleep_for(500ms);
    }
    const double flood_seconds = seconds_since(flood_start);
    const double cpu = thread_cpu_seconds("VistrelDiscovery") - cpu_before;
    const long questions = asked.load();
    flood.stop();
    std::cout << "flood: " << questions << " questions from " << addresses << " addresses in " << flood_seconds
              << " s (" << static_cast<long>(static_cast<double>(questions) / flood_seconds) << "/s)\n";
    std::cout << "real sender: found the receiver " << found << " of " << tries << " times (one question each)\n";
    std::cout << "responder thread CPU: " << cpu << " s in " << flood_seconds << " s (" << 100 * cpu / flood_seconds
              << " % of a core)\n";
}

void mdns_reflection(Host& host, int seconds) {
    namespace ip = boost::asio::ip;
    boost::asio::io_context io;
    // The victim is a host on our link; here the namespace's own address plays it.
    ip::udp::socket victim(io, ip::udp::endpoint(ip::make_address_v4(REAL_ADDRESS), 0));
    victim.non_blocking(true);
    mdns::DnsMessage query;
    query.id = 0x5151;
    query.questions.push_back({{"_vistrel", "_tcp", "local"}, mdns::TYPE_PTR, mdns::CLASS_IN, false});
    const auto packet = mdns::encode_message(query);
    std::this_thread::sleep_for(2s);  // past the announcement
    long sent = 0;
    long answers = 0;
    long answer_bytes = 0;
    const auto start = Clock::now();
    std::vector<std::uint8_t> buffer(9216);
    while (seconds_since(start) < seconds) {
        for (int k = 0; k < 3; ++k) {  // 3,000 a second
            boost::system::error_code ec;
            victim.send_to(boost::asio::buffer(packet), {ip::make_address_v4(REAL_ADDRESS), 5353}, 0, ec);
            sent += ec ? 0 : 1;
        }
        for (;;) {
            boost::system::error_code ec;
            const std::size_t size = victim.receive(boost::asio::buffer(buffer), 0, ec);
            if (ec) break;
            ++answers;
            answer_bytes += static_cast<long>(size);
        }
        std::this_thread::sleep_for(1ms);
    }
    const double elapsed = seconds_since(start);
    std::cout << "forged legacy queries: " << sent << " (" << packet.size() << " bytes each) in " << elapsed << " s\n"
              << "unicast answers to the victim: " << answers << " (" << answers / elapsed << "/s, "
              << (answers ? static_cast<double>(answer_bytes) / static_cast<double>(answers) / static_cast<double>(packet.size()) : 0)
              << "x the query size)\n";
    (void)host;
}

void log_hellos(Host& host, int seconds) {
    const auto before = host.log_state().first;
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    RawSender waiting(host.receiver->video_port());  // one request waits for the user all along
    waiting.send(hello("Patient Pad"));
    std::vector<std::unique_ptr<Repeater>> crowd;
    std::atomic<long> hellos{0};
    for (int thread = 0; thread < 4; ++thread) {
        crowd.push_back(std::make_unique<Repeater>(std::numeric_limits<int>::max(), [&, thread](int i) {
            try {
                RawSender connection(host.receiver->video_port(), "127.0.0.1", crowd_address(4, thread * 35 + i % 35));
                connection.send(hello("Flood"));
                ++hellos;
                connection.read_line(100ms);
            } catch (const std::exception&) {
            }
        }, until));
    }
    std::this_thread::sleep_until(until);
    crowd.clear();
    std::cout << "hellos from 140 addresses: " << hellos.load() << "\n";
    print_log(host, seconds_since(start), before);
}

void log_session(Host& host) {
    host.approval->set_notification_handler(
        [&host](const PendingApproval& pending) { host.approval->respond(pending.token, true); });
    RawSender session(host.receiver->video_port(), REAL_ADDRESS);
    session.send(hello("Chatty Pad"));
    std::cout << "reply: " << session.read_line(10s);
    const auto before = host.log_state().first;
    const auto start = Clock::now();
    const std::string info_text = R"({"width":1280,"height":720,"fps":30})";
    const std::vector<std::uint8_t> info(info_text.begin(), info_text.end());
    std::vector<std::uint8_t> batch;
    for (int i = 0; i < 20'000; ++i) {
        const auto packet = protocol::encode_packet(protocol::TYPE_STREAM_INFO, 0, info);
        batch.insert(batch.end(), packet.begin(), packet.end());
    }
    session.send(batch);
    batch.clear();
    const auto tiny = protocol::encode_packet(9, 0, {});
    for (int i = 0; i < 100'000; ++i) batch.insert(batch.end(), tiny.begin(), tiny.end());
    for (int round = 0; round < 30; ++round) session.send(batch);  // 3,000,000 tiny packets
    session.send_packet(protocol::TYPE_END, 0, {});
    for (int i = 0; i < 600 && !host.arbiter->owner().empty(); ++i) std::this_thread::sleep_for(100ms);
    std::cout << "20,000 stream-info packets and 3,000,000 tiny packets sent\n";
    print_log(host, seconds_since(start), before);
}

void log_page(Host& host) {
    const auto before = host.log_state().first;
    const auto start = Clock::now();
    const std::string event = R"({"event":"error","detail":")" + std::string(256 * 1024, 'x') + "\"}";
    int sent = 0;
    for (int i = 0; i < 25; ++i) {
        try {
            PageClient page(host.hub);
            page.send_text(event);
            ++sent;
            while (page.read(1s)) {
            }
        } catch (const std::exception&) {
        }
    }
    std::cout << "page events of 256 KB sent whole: " << sent << " of 25\n";
    print_log(host, seconds_since(start), before);
}

void pages(Host& host) {
    const std::size_t before = thread_count();
    std::vector<std::unique_ptr<PageClient>> open;
    int refused = 0;
    for (int i = 0; i < 500; ++i) {
        try {
            open.push_back(std::make_unique<PageClient>(host.hub));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    std::this_thread::sleep_for(1s);
    std::cout << "500 page connections: " << open.size() << " served, " << refused << " refused; threads "
              << before << " -> " << thread_count() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    std::string sender;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--sender" && i + 1 < argc) sender = argv[++i];
        else rest.push_back(argument);
    }
    if (rest.empty() || !std::getenv("VISTREL_NETNS")) {
        std::cerr << "usage (inside run-in-netns): vistrel-lan-attack-probe --sender PATH ATTACK [SECONDS]\n";
        return 2;
    }
    const std::string attack = rest[0];
    const int seconds = rest.size() > 1 ? std::stoi(rest[1]) : 60;
    Host host;
    std::cout << "attack " << attack << ", " << seconds << " s at most\n";
    if (attack == "connections") connections(host, sender, seconds);
    else if (attack == "hello-turns-refusing") hello_turns(host, sender, seconds, 2s);
    else if (attack == "hello-turns-nobody") hello_turns(host, sender, seconds, std::nullopt);
    else if (attack == "unanswered") unanswered(host, sender, seconds);
    else if (attack == "discovery-40-4000") discovery(host, sender, seconds, 40, 4000);
    else if (attack == "discovery-40-1000") discovery(host, sender, seconds, 40, 1000);
    else if (attack == "discovery-100-4000") discovery(host, sender, seconds, 100, 4000);
    else if (attack == "mdns-reflection") mdns_reflection(host, seconds);
    else if (attack == "log-hellos") log_hellos(host, seconds);
    else if (attack == "log-session") log_session(host);
    else if (attack == "log-page") log_page(host);
    else if (attack == "pages") pages(host);
    else {
        std::cerr << "unknown attack " << attack << "\n";
        return 2;
    }
    return 0;
}
