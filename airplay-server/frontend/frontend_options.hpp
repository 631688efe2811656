// The front end's command line: the options the receiver passes (-n NAME -nh -p 47000 -reset 5
// -nofreeze -vsync no -vs SINK), with UxPlay's meanings where they matter; the picture options
// are accepted and ignored, since this server shows nothing itself. Anything else is refused.
// Pure functions, called once by main on the main thread; no state, no locks.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace frontend {

inline constexpr const char* SERVER_CORE_VERSION = "1.74";
inline constexpr unsigned DEFAULT_MISSED_FEEDBACK_LIMIT = 15;

struct FrontendOptions {
    std::string name = "UxPlay";
    bool append_host_name = true;
    // TCP and UDP ports of the server core, in its order; 0: the system picks one.
    std::array<unsigned short, 3> tcp_ports{};
    std::array<unsigned short, 3> udp_ports{};
    // Seconds without client feedback before the connections are reset; 0: never.
    unsigned missed_feedback_limit = DEFAULT_MISSED_FEEDBACK_LIMIT;
    bool debug_log = false;
};

enum class FrontendAction { run, print_version, print_help, refuse };

struct ParsedCommandLine {
    FrontendAction action = FrontendAction::run;
    FrontendOptions options;
    std::string error;  // refuse: what was wrong, one line
};

// `arguments` without the program's own name, each UTF-8.
ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments);

std::string usage_line(const std::string& program);
std::string version_line();

}  // namespace frontend
