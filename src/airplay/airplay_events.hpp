// Reading the AirPlay server's event lines. An event line holds "VISTREL_EVENT <NAME>" somewhere
// (often after a log prefix) and key=value items separated by white space; a value holds no space
// ("_" stands for one) and is read to at most 64 characters. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vistrel {

inline constexpr std::size_t AIRPLAY_EVENT_VALUE_LIMIT = 64;
// The decoding path the page shows for AirPlay: the server decodes and renders itself.
inline constexpr const char* AIRPLAY_DECODER_LABEL = "GStreamer / D3D11";

// The value of the first item "<key>=..." of the trimmed line, "_" read as a space and cut to 64
// code points; empty when there is no such item.
std::string airplay_event_value(std::string_view line, std::string_view key);

// The "stream-stats" message object for a STATS line; nothing when a present value is not a finite
// decimal number, or when a whole-number member would not fit a 64-bit integer.
std::optional<Json> airplay_stream_stats(std::string_view line);

}  // namespace vistrel
