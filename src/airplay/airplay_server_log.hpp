// Which of the AirPlay server's output lines reach the log. Anyone on the LAN can make the server
// talk (a connect alone gives a few lines), so only event lines are always written; the rest are
// counted by kind and each kind written a few times per 10 s, errors somewhat more often.
// The supervisor thread only.
#pragma once

#include <string>
#include <string_view>

#include "core/log.hpp"

namespace vistrel {

// The line with its numbers and hexadecimal words as "#", cut to its first 40 characters: lines
// that differ only in a socket, port, pointer or the data a sender put after the text are one kind.
std::string airplay_line_kind(std::string_view line);

class AirPlayServerLog {
public:
    // True when `line` (trimmed, not empty) is to be logged; false when it was counted instead.
    bool admit(std::string_view line);

private:
    log::RepeatSummary _lines{"AirPlay server lines", std::chrono::seconds(10), 3, 60};
    log::RepeatSummary _errors{"AirPlay server errors", std::chrono::seconds(10), 10, 60};
};

}  // namespace vistrel
