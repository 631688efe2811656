// The five quality profiles and their two JSON forms. Immutable; any thread, no lock.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_text.hpp"

namespace vistrel {

struct QualityProfile {
    std::string key;
    std::string label;
    int max_dimension = 0;
    long long bitrate = 0;
    int fps = 30;
    bool adaptive = true;

    // The READY line's object: quality, label, maxDimension, bitrate, fps, adaptive.
    Json protocol_dict() const;
    bool operator==(const QualityProfile&) const = default;
};

extern const std::array<QualityProfile, 5> QUALITY_PROFILES;
inline constexpr std::string_view DEFAULT_QUALITY = "auto";

// The profile with this key, or empty.
std::optional<QualityProfile> find_profile(std::string_view key);
bool is_profile_key(std::string_view key);
// All profiles in table order, with the record's own field names.
Json profile_catalog();

}  // namespace vistrel
