// vistrel-bench-startup: the whole program from its start until all of its ports listen (TCP
// 45880, 45882, 45881 and UDP 45879), read every millisecond from /proc/net of this network
// namespace; then, once its page has connected, its idle memory (the program's own process, and
// with the web view's helper processes). Needs a display (xvfb-run) and, as it binds the real
// ports, a namespace of its own (run-in-netns).
//
//   vistrel-bench-startup --program PATH --data DIR [--runs N]
//
// The first run begins with an empty data folder (it writes the settings); the N runs after it
// start as a user's next start does. Each run ends the program with SIGTERM (SIGKILL after 10 s).
// Main thread only.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace vistrel::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto START_LIMIT = 20s;

struct Options {
    fs::path program;
    fs::path data;
    int runs = 5;
};

Options parse(int argc, char** argv) {
    const auto values = option_values(argc, argv, 1, {"--program", "--data", "--runs"});
    if (!values.contains("--program") || !values.contains("--data"))
        throw std::invalid_argument("usage: vistrel-bench-startup --program PATH --data DIR [--runs N]");
    Options options;
    options.program = values.at("--program");
    options.data = values.at("--data");
    if (values.contains("--runs")) options.runs = std::stoi(values.at("--runs"));
    return options;
}

// The program with its folders under `data` and its output in `data`/program-output.txt.
pid_t spawn(const Options& options) {
    std::vector<std::string> variables = {
        "LOCALAPPDATA=" + (options.data / "local").string(), "XDG_RUNTIME_DIR=" + (options.data / "run").string(),
        "TEMP=" + (options.data / "temp").string(), "WEBKIT_DISABLE_COMPOSITING_MODE=1"};
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        if (!text.starts_with("LOCALAPPDATA=") && !text.starts_with("XDG_RUNTIME_DIR=") && !text.starts_with("TEMP="))
            variables.push_back(text);
    }
    std::vector<char*> envp;
    for (auto& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = options.program.string();
    char* argv[] = {program.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string output = (options.data / "program-output.txt").string();
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + program);
    return pid;
}

struct Port {
    unsigned short number;
    bool tcp;
};
constexpr Port PORTS[] = {{45881, true}, {45880, true}, {45879, false}, {45882, true}};

// Notes in `seen` (ms after `started`, -1 while not yet) each port that listens now; true once all do.
bool all_listening(Clock::time_point started, std::map<unsigned short, double>& seen) {
    const auto tcp = listening_ports(true);
    const auto udp = listening_ports(false);
    bool all = true;
    for (const Port& port : PORTS) {
        if (seen[port.number] >= 0) continue;
        if ((port.tcp ? tcp : udp).contains(port.number)) seen[port.number] = milliseconds_between(started, Clock::now());
        else all = false;
    }
    return all;
}

// The direct and indirect children of `pid` (the web view's processes).
std::vector<long> descendants(long pid) {
    std::vector<long> found;
    std::vector<long> parents{pid};
    while (!parents.empty()) {
        const long parent = parents.back();
        parents.pop_back();
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) continue;
            std::istringstream fields(text.substr(text.rfind(')') + 2));
            std::string state;
            long ppid = 0;
            fields >> state >> ppid;
            if (ppid == parent) {
                found.push_back(std::stol(name));
                parents.push_back(std::stol(name));
            }
        }
    }
    return found;
}

bool page_connected(const Options& options) {
    std::ifstream log(options.data / "local" / "Vistrel" / "receiver.log");
    std::string line;
    while (std::getline(log, line))
        if (line.find("Player event=websocket-open") != std::string::npos) return true;
    return false;
}

bool alive(long pid) { return kill(static_cast<pid_t>(pid), 0) == 0; }

// Ends the program (SIGTERM; SIGKILL after 10 s), then its web view processes if they outlive it
// by 5 s, so that no run inherits anything of the one before. Returns how many had to be killed.
int stop(pid_t pid, const std::vector<long>& helpers) {
    kill(pid, SIGTERM);
    const auto limit = Clock::now() + 10s;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    const auto helpers_limit = Clock::now() + 5s;
    int killed = 0;
    for (long helper : helpers) {
        while (alive(helper) && Clock::now() < helpers_limit) std::this_thread::sleep_for(20ms);
        if (alive(helper)) {
            kill(static_cast<pid_t>(helper), SIGKILL);
            ++killed;
        }
    }
    return killed;
}

bool any_listening() {
    const auto tcp = listening_ports(true);
    return tcp.contains(45880) || tcp.contains(45882) || tcp.contains(45881) || listening_ports(false).contains(45879);
}

struct RunResult {
    double startup_ms = -1;
    double startup_cpu_ms = 0;  // the program's own CPU time by then: what the load cannot stretch
    double rss_mib = 0;
    double rss_with_helpers_mib = 0;
    int helpers_killed = 0;
    std::map<unsigned short, double> seen;  // port -> ms until it listened
};

RunResult run_once(const Options& options) {
    RunResult result;
    const auto free_limit = Clock::now() + 10s;
    while (any_listening() && Clock::now() < free_limit) std::this_thread::sleep_for(20ms);
    if (any_listening()) throw std::runtime_error("a port is still taken before the start");
    const auto started = Clock::now();
    const pid_t pid = spawn(options);
    for (const Port& port : PORTS) result.seen[port.number] = -1;
    while (Clock::now() - started < START_LIMIT) {
        if (all_listening(started, result.seen)) {
            result.startup_ms = milliseconds_between(started, Clock::now());
            result.startup_cpu_ms = cpu_seconds(pid).value_or(0) * 1000;
            break;
        }
        std::this_thread::sleep_for(1ms);
    }
    // Idle: the page has loaded and connected, and a moment has passed.
    const auto page_limit = Clock::now() + START_LIMIT;
    while (!page_connected(options) && Clock::now() < page_limit) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(3s);
    result.rss_mib = status_mib(pid, "VmRSS").value_or(0);
    result.rss_with_helpers_mib = result.rss_mib;
    const std::vector<long> helpers = descendants(pid);
    for (long child : helpers) result.rss_with_helpers_mib += status_mib(child, "VmRSS").value_or(0);
    result.helpers_killed = stop(pid, helpers);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const Options options = parse(argc, argv);
        for (const char* folder : {"local", "run", "temp"}) fs::create_directories(options.data / folder);
        std::vector<double> startup, startup_cpu, rss, rss_all;
        for (int run = 0; run <= options.runs; ++run) {
            const RunResult result = run_once(options);
            std::cout << (run == 0 ? "first start" : "start " + std::to_string(run)) << ": all ports listening after "
                      << result.startup_ms << " ms (";
            for (const Port& port : PORTS)
                std::cout << (port.number == PORTS[0].number ? "" : ", ") << port.number << " after "
                          << result.seen.at(port.number) << " ms";
            std::cout << "), having used " << result.startup_cpu_ms << " ms of CPU; idle RSS " << result.rss_mib << " MiB (with web view processes "
                      << result.rss_with_helpers_mib << " MiB)"
                      << (result.helpers_killed ? "; web view processes still running 5 s after the exit: " +
                                                      std::to_string(result.helpers_killed) + ", killed"
                                                : "")
                      << std::endl;
            if (result.startup_ms < 0) {
                std::cerr << "vistrel-bench-startup: the ports did not all listen; see "
                          << (options.data / "program-output.txt") << std::endl;
                return 1;
            }
            if (run == 0) {
                std::cout << "figure " << figure("startup_first_ms", result.startup_ms, 1) << "\n";
                continue;
            }
            startup.push_back(result.startup_ms);
            startup_cpu.push_back(result.startup_cpu_ms);
            rss.push_back(result.rss_mib);
            rss_all.push_back(result.rss_with_helpers_mib);
            std::this_thread::sleep_for(1s);
        }
        std::cout << "figure " << figure("startup_median_ms", percentile(startup, 50), 1) << "\n"
                  << "figure " << figure("startup_max_ms", percentile(startup, 100), 1) << "\n"
                  << "figure " << figure("startup_cpu_median_ms", percentile(startup_cpu, 50), 0) << "\n"
                  << "figure " << figure("startup_runs", static_cast<double>(startup.size()), 0) << "\n"
                  << "figure " << figure("rss_program_idle_mib", percentile(rss, 50), 1) << "\n"
                  << "figure " << figure("rss_program_idle_with_webview_mib", percentile(rss_all, 50), 1) << std::endl;
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "vistrel-bench-startup: " << error.what() << std::endl;
        return 2;
    }
}
