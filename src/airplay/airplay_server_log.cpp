#include "airplay/airplay_server_log.hpp"

#include <cctype>

namespace vistrel {
namespace {

constexpr std::size_t KIND_LENGTH = 40;
constexpr std::string_view EVENT_MARK = "VISTREL_EVENT ";
constexpr std::string_view ERROR_MARK = "*** ERROR: ";

bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_hex_digit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The end of the number or hexadecimal word at `at`; `at` itself when there is none there.
std::size_t number_end(std::string_view line, std::size_t at) {
    std::size_t end = at;
    if (line.substr(at, 2) == "0x") end += 2;
    while (end < line.size() && is_hex_digit(line[end])) ++end;
    const std::string_view word = line.substr(at, end - at);
    const bool word_starts_here = at == 0 || !std::isalnum(static_cast<unsigned char>(line[at - 1]));
    const bool has_digit = word.find_first_of("0123456789") != std::string_view::npos;
    if (word_starts_here && has_digit) return end;
    std::size_t digits = at;
    while (digits < line.size() && is_digit(line[digits])) ++digits;
    return digits;
}

}  // namespace

std::string airplay_line_kind(std::string_view line) {
    std::string kind;
    for (std::size_t at = 0; at < line.size() && kind.size() < KIND_LENGTH;) {
        const std::size_t end = number_end(line, at);
        if (end > at) {
            kind += '#';
            at = end;
        } else {
            kind += line[at++];
        }
    }
    return kind;
}

bool AirPlayServerLog::admit(std::string_view line) {
    if (line.find(EVENT_MARK) != std::string_view::npos) return true;
    const std::string kind = airplay_line_kind(line);
    if (line.starts_with(ERROR_MARK)) return _errors.admit(kind);
    return _lines.admit(kind);
}

}  // namespace vistrel
