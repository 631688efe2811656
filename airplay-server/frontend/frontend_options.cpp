// The front end's command line (see frontend_options.hpp). Main thread, once; no locks.
#include "frontend_options.hpp"

#include <cstdlib>
#include <optional>

namespace frontend {
namespace {

constexpr unsigned long LOWEST_PORT = 1024;
constexpr unsigned long HIGHEST_PORT = 65535;
// UxPlay's legacy ports, for "-p" without a value.
constexpr std::array<unsigned short, 3> LEGACY_TCP_PORTS{7100, 7000, 7001};
constexpr std::array<unsigned short, 3> LEGACY_UDP_PORTS{7011, 6001, 6000};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_utf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        unsigned char low = 0x80, high = 0xBF;  // the first continuation byte's range
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

// A decimal without sign, at most ten digits, as UxPlay reads counts.
std::optional<unsigned long> decimal(const std::string& text) {
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::strtoul(text.c_str(), nullptr, 10);
}

bool is_number(const std::string& text) {
    if (text.empty()) return false;
    char* end = nullptr;
    std::strtof(text.c_str(), &end);
    return end && *end == '\0';
}

// "n", "n1,n2" or "n1,n2,n3": the ports not given follow the last one given.
std::optional<std::array<unsigned short, 3>> port_list(const std::string& text) {
    std::array<unsigned short, 3> ports{};
    std::size_t given = 0;
    std::size_t start = 0;
    while (given < ports.size()) {
        const std::size_t comma = text.find(',', start);
        const auto value = decimal(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!value || *value < LOWEST_PORT || *value > HIGHEST_PORT) return std::nullopt;
        ports[given++] = static_cast<unsigned short>(*value);
        if (comma == std::string::npos) break;
        start = comma + 1;
        if (given == ports.size()) return std::nullopt;  // a fourth value
    }
    for (std::size_t i = given; i < ports.size(); ++i) {
        if (ports[i - 1] == HIGHEST_PORT) return std::nullopt;
        ports[i] = static_cast<unsigned short>(ports[i - 1] + 1);
    }
    return ports;
}

// Walks the arguments; each handler takes what follows its option through `next`.
class Parser {
public:
    explicit Parser(const std::vector<std::string>& arguments) : _arguments(arguments) {}

    ParsedCommandLine run() {
        for (const auto& argument : _arguments) {
            if (!is_utf8(argument)) {
                refuse("an argument is not UTF-8 text");
                return _parsed;
            }
        }
        while (_position < _arguments.size() && _parsed.action == FrontendAction::run) {
            option(_arguments[_position++]);
        }
        return _parsed;
    }

private:
    void option(const std::string& name) {
        if (name == "-n") return server_name();
        if (name == "-nh") return void(_parsed.options.append_host_name = false);
        if (name == "-p") return ports();
        if (name == "-reset") return reset();
        if (name == "-vsync") return vsync();
        if (name == "-vs") return void(value_of(name));
        if (name == "-nofreeze") return;  // nothing is shown, so nothing stays frozen
        if (name == "-d") return void(_parsed.options.debug_log = true);
        if (name == "-v") return void(_parsed.action = FrontendAction::print_version);
        if (name == "-h" || name == "--help" || name == "-help" || name == "-?") {
            return void(_parsed.action = FrontendAction::print_help);
        }
        refuse("unknown option " + name);
    }

    void server_name() {
        if (const auto name = value_of("-n")) _parsed.options.name = *name;
    }

    // "-p": UxPlay's legacy ports; "-p LIST", "-p tcp LIST", "-p udp LIST".
    void ports() {
        const std::string* next = peek();
        if (!next || next->starts_with("-")) {
            _parsed.options.tcp_ports = LEGACY_TCP_PORTS;
            _parsed.options.udp_ports = LEGACY_UDP_PORTS;
            return;
        }
        std::string kind = *next;
        ++_position;
        if (kind == "tcp" || kind == "udp") {
            const auto list = value_of("-p " + kind);
            if (!list) return;
            const auto parsed = port_list(*list);
            if (!parsed) return refuse_ports("-p " + kind + " " + *list);
            (kind == "tcp" ? _parsed.options.tcp_ports : _parsed.options.udp_ports) = *parsed;
            return;
        }
        const auto parsed = port_list(kind);
        if (!parsed) return refuse_ports("-p " + kind);
        _parsed.options.tcp_ports = *parsed;
        _parsed.options.udp_ports = *parsed;
    }

    void reset() {
        const auto text = value_of("-reset");
        if (!text) return;
        const auto seconds = decimal(*text);
        if (!seconds || *seconds > 0xFFFFFFFFul) {
            return refuse("invalid \"-reset " + *text + "\": -reset n needs a whole number n >= 0");
        }
        _parsed.options.missed_feedback_limit = static_cast<unsigned>(*seconds);
    }

    // "-vsync", "-vsync no" or "-vsync DELAY": audio is dropped, so there is nothing to sync.
    void vsync() {
        const std::string* next = peek();
        if (next && (*next == "no" || is_number(*next))) ++_position;
    }

    const std::string* peek() const { return _position < _arguments.size() ? &_arguments[_position] : nullptr; }

    std::optional<std::string> value_of(const std::string& option) {
        const std::string* next = peek();
        if (!next || next->starts_with("-")) {
            refuse("invalid: \"" + option + "\" had no argument");
            return std::nullopt;
        }
        ++_position;
        return *next;
    }

    void refuse_ports(const std::string& given) {
        refuse("invalid \"" + given + "\": all 3 ports must be in range [" + std::to_string(LOWEST_PORT) + "," +
               std::to_string(HIGHEST_PORT) + "]");
    }

    void refuse(const std::string& error) {
        _parsed.action = FrontendAction::refuse;
        _parsed.error = error;
    }

    const std::vector<std::string>& _arguments;
    std::size_t _position = 0;
    ParsedCommandLine _parsed;
};

}  // namespace

ParsedCommandLine parse_command_line(const std::vector<std::string>& arguments) { return Parser(arguments).run(); }

std::string usage_line(const std::string& program) {
    return "Usage: " + program +
           " [-n name] [-nh] [-p [n|n1,n2,n3|tcp list|udp list]] [-reset n] [-nofreeze] [-vsync [no|x]] [-vs sink]"
           " [-d] [-v] [-h]";
}

std::string version_line() {
    return std::string("uxplay (Vistrel front end without picture) on the UxPlay ") + SERVER_CORE_VERSION +
           " server core";
}

}  // namespace frontend
