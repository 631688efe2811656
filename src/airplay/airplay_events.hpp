// Reading the AirPlay server's event lines. An event line holds "VISTREL_EVENT <NAME>" somewhere
// (often after a log prefix) and key=value items separated by white space; a value holds no space
// ("_" stands for one) and is read to at most 64 characters. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"

namespace vistrel {

inline constexpr std::size_t AIRPLAY_EVENT_VALUE_LIMIT = 64;
// The decoding path the page shows for AirPlay when the server decodes and renders itself.
inline constexpr const char* AIRPLAY_DECODER_LABEL = "GStreamer / D3D11";

// The value of the first item "<key>=..." of the trimmed line, "_" read as a space and cut to 64
// code points; empty when there is no such item.
std::string airplay_event_value(std::string_view line, std::string_view key);

// The "stream-stats" message object for a STATS line; nothing when a present value is not a finite
// decimal number, or when a whole-number member would not fit a 64-bit integer. `decoder`: the
// decoding path the page shows.
std::optional<Json> airplay_stream_stats(std::string_view line, const char* decoder = AIRPLAY_DECODER_LABEL);

// A SERVICE line, the server's report of a service the receiver's responder announces for it:
//   VISTREL_EVENT SERVICE type=_airplay._tcp port=47001 prefix= txt=<TXT record bytes in hex>
// Only the AirPlay types are taken; the prefix is empty or a hardware address in hex and "@";
// every TXT string is "key=value". Nothing when anything else is found.
struct AirPlayService {
    std::string service_type;  // "_airplay._tcp.local." or "_raop._tcp.local."
    unsigned short port = 0;
    std::string label_prefix;  // before the receiver's name in the instance label
    std::vector<std::pair<std::string, std::string>> properties;  // the TXT record, in order
};
std::optional<AirPlayService> airplay_service(std::string_view line);

}  // namespace vistrel
