// Command-line options of the sender simulator. Parsed once on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "annexb.hpp"
#include "core/json_text.hpp"
#include "receiver/protocol.hpp"

namespace vistrel::sender {

// Exit statuses, also listed in the usage text.
inline constexpr int EXIT_DONE = 0;           // session streamed and ended with END (or a reply printed)
inline constexpr int EXIT_FAILED = 1;         // network failure, no discovery answer, bad source
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_REFUSED = 3;        // UNSUPPORTED, BUSY or DENIED
inline constexpr int EXIT_NO_REPLY = 4;       // the receiver closed without a reply
inline constexpr int EXIT_RECEIVER_ENDED = 5;  // the receiver closed the connection while streaming

struct LiveSpec {
    int width = 0;
    int height = 0;
    int fps = 30;
};

struct SenderOptions {
    enum class Discovery { None, Udp, Tcp };
    Discovery discovery = Discovery::None;
    std::string discover_address;  // UDP: empty means the broadcast address
    unsigned short discover_port = protocol::UDP_DISCOVERY_PORT;
    bool discover_only = false;
    double discover_timeout_seconds = 2.0;

    std::string host;
    unsigned short port = protocol::VIDEO_PORT;

    std::filesystem::path file;
    std::optional<LiveSpec> live;
    bool loop = false;
    int file_fps = 30;
    std::optional<double> duration_seconds;
    bool fast = false;
    std::optional<std::int64_t> bitrate;
    std::optional<ReorderRewrite> sps_reorder;  // empty: parameter sets go out as the source has them

    std::string device_name = "vistrel-sender";
    std::optional<PictureSize> source_size;
    std::optional<Json> protocol = Json(protocol::PROTOCOL_VERSION);  // empty: member left out
    std::string codec{protocol::CODEC};
    bool print_reply_only = false;
    double reply_timeout_seconds = 40.0;
};

std::string usage_text();

struct ParsedOptions {
    std::optional<SenderOptions> options;  // empty: show `message` (help or an error)
    std::string message;
    int exit_status = EXIT_DONE;
};

ParsedOptions parse_options(const std::vector<std::string>& arguments);

}  // namespace vistrel::sender
