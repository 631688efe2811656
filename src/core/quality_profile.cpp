#include "core/quality_profile.hpp"

namespace vistrel {

const std::array<QualityProfile, 5> QUALITY_PROFILES = {{
    {"auto", "自动", 1600, 8000000, 30, true},
    {"smooth", "流畅", 1152, 4500000, 30, true},
    {"high", "高清", 1600, 8000000, 30, true},
    {"ultra", "超清", 1920, 14000000, 30, true},
    {"original", "原画", 2560, 24000000, 30, true},
}};

Json QualityProfile::protocol_dict() const {
    Json out = Json::object();
    out["quality"] = key;
    out["label"] = label;
    out["maxDimension"] = max_dimension;
    out["bitrate"] = bitrate;
    out["fps"] = fps;
    out["adaptive"] = adaptive;
    return out;
}

std::optional<QualityProfile> find_profile(std::string_view key) {
    for (const auto& profile : QUALITY_PROFILES)
        if (profile.key == key) return profile;
    return std::nullopt;
}

bool is_profile_key(std::string_view key) { return find_profile(key).has_value(); }

Json profile_catalog() {
    Json catalog = Json::array();
    for (const auto& profile : QUALITY_PROFILES) {
        Json entry = Json::object();
        entry["key"] = profile.key;
        entry["label"] = profile.label;
        entry["max_dimension"] = profile.max_dimension;
        entry["bitrate"] = profile.bitrate;
        entry["fps"] = profile.fps;
        entry["adaptive"] = profile.adaptive;
        catalog.push_back(std::move(entry));
    }
    return catalog;
}

}  // namespace vistrel
