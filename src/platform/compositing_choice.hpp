// How the web view should composite its page: with accelerated (GL) compositing, or painting on the
// CPU straight into the window. On a software GL renderer (Mesa llvmpipe and its kind) accelerated
// compositing costs more than it saves: every frame of the video is painted on the CPU anyway and
// then pushed through a GL rasteriser that also runs on the CPU. Measured on a 2-core machine with
// llvmpipe, the shipped window showed 13.6 frames/s of a 1080p30 stream composited and 29.2 without.
//
// Pure decision, no GL and no GTK; the window host probes the renderer (gtk/compositing.hpp).
// Called once, on the thread that builds the window.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vistrel::platform {

// Names the override variable: "on" forces accelerated compositing, "off" forbids it, anything
// else (or unset) lets the renderer decide.
inline constexpr const char* COMPOSITING_OVERRIDE_VARIABLE = "VISTREL_COMPOSITING";

struct CompositingChoice {
    bool accelerated = true;
    std::string reason;  // English, for the log: what decided
};

// True for renderer names of GL implementations that rasterise on the CPU.
bool is_software_renderer(std::string_view renderer);

// The user's choice, when there is one. `override_value`: the override variable's value, when set.
// `webkit_disabled`: WebKit's own WEBKIT_DISABLE_COMPOSITING_MODE is set (WebKit then paints
// without GL whatever it is told).
std::optional<CompositingChoice> forced_compositing(std::optional<std::string_view> override_value,
                                                    bool webkit_disabled);

// The choice for a GL renderer name; empty when no GL context could be made.
CompositingChoice compositing_for_renderer(std::optional<std::string_view> renderer);

}  // namespace vistrel::platform
