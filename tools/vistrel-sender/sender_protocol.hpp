// The sender's side of the cast wire protocol: the hello it writes and the lines it reads
// (discovery answer, reply, CONTROL). Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.hpp"
#include "core/quality_profile.hpp"

namespace vistrel::sender {

// {"type":"hello","protocol":..,"codec":..,"deviceName":..,"sourceWidth":..,"sourceHeight":..} LF;
// an empty protocol leaves the member out.
std::string hello_line(const std::optional<Json>& protocol, std::string_view codec,
                       std::string_view device_name, int source_width, int source_height);

struct DiscoveryAnswer {
    std::string id;
    std::string name;
    unsigned short port = 0;
    std::int64_t protocol = 0;
    std::string codec;
    std::vector<std::string> addresses;
};

// "VISTREL_HERE/2 {...}" with or without its line end; empty when it is not one.
std::optional<DiscoveryAnswer> parse_discovery_answer(std::string_view line);

struct Reply {
    enum class Kind { Ready, Unsupported, Busy, Denied, Unknown } kind = Kind::Unknown;
    std::optional<QualityProfile> profile;  // READY: the profile the sender is to encode with
};

Reply parse_reply(std::string_view line);

struct ControlMessage {
    std::int64_t bitrate = 0;
    bool request_key_frame = false;
    std::optional<std::uint64_t> ping;  // read as a 64-bit integer, never through a double
};

// A CONTROL line with or without its line end; empty when it is not one.
std::optional<ControlMessage> parse_control_line(std::string_view line);

}  // namespace vistrel::sender
