// Small pieces the whole-process benchmarks share: options, percentiles, a process's CPU time and
// memory from /proc, and which ports of this network namespace listen. Plain functions; any thread.
// Linux only (the benchmarks run on the Linux build).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace vistrel::bench {

using Clock = std::chrono::steady_clock;

inline double milliseconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Nearest-rank percentile (0 < p <= 100) of unsorted samples; 0 for none.
inline double percentile(std::vector<double> samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    const auto rank = static_cast<std::size_t>(std::max(1.0, p / 100.0 * static_cast<double>(samples.size()) + 0.999999));
    return samples[std::min(rank, samples.size()) - 1];
}

// utime + stime of a process in seconds; empty when it is gone.
inline std::optional<double> cpu_seconds(long pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(file, text)) return std::nullopt;
    // The command name may hold spaces: the fields that follow start after its last ')'.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 14) utime = std::stoull(field);
        if (index == 15) {
            stime = std::stoull(field);
            break;
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/PID/status in MiB (VmRSS: resident now, VmHWM: resident peak).
inline std::optional<double> status_mib(long pid, const std::string& key) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(file, line)) {
        if (!line.starts_with(key + ":")) continue;
        std::istringstream value(line.substr(key.size() + 1));
        double kib = 0;
        value >> kib;
        return kib / 1024.0;
    }
    return std::nullopt;
}

// Local ports of this namespace's IPv4 sockets: TCP ones in LISTEN, UDP ones bound.
inline std::set<unsigned short> listening_ports(bool tcp) {
    std::ifstream file(tcp ? "/proc/net/tcp" : "/proc/net/udp");
    std::set<unsigned short> ports;
    std::string line;
    std::getline(file, line);  // column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const auto colon = local.find(':');
        if (colon == std::string::npos) continue;
        // 0A: TCP_LISTEN; 07: TCP_CLOSE, which is how a bound UDP socket shows.
        if (state != (tcp ? "0A" : "07")) continue;
        ports.insert(static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16)));
    }
    return ports;
}

// "--name value" pairs from argv[first...]; throws std::invalid_argument for a name not in
// `known` or a name without its value.
inline std::map<std::string, std::string> option_values(int argc, char** argv, int first,
                                                        const std::set<std::string>& known) {
    std::map<std::string, std::string> values;
    for (int i = first; i < argc; i += 2) {
        const std::string name = argv[i];
        if (!known.contains(name)) throw std::invalid_argument("unknown option " + name);
        if (i + 1 >= argc) throw std::invalid_argument(name + " needs a value");
        values[name] = argv[i + 1];
    }
    return values;
}

// "key=value" figures, one line per measurement, as run.sh collects them.
inline std::string figure(const std::string& key, double value, int decimals = 2) {
    std::ostringstream out;
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << key << "=" << value;
    return out.str();
}

}  // namespace vistrel::bench
