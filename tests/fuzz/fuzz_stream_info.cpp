// The stream-info payload (a sender's JSON object) under each quality profile: the first byte
// picks the profile the session began with, the rest is the payload.
// Properties: only ProtocolError escapes; an absent fps or bitrate takes the profile's; the
// logged quality text is UTF-8.
#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "receiver/protocol.hpp"

using namespace vistrel;
using namespace vistrel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const QualityProfile& profile = QUALITY_PROFILES[data[0] % QUALITY_PROFILES.size()];
    const std::span<const std::uint8_t> payload = fuzz::as_bytes(data + 1, size - 1);
    StreamInfo info;
    try {
        info = parse_stream_info(payload, profile);
    } catch (const ProtocolError&) {
        return 0;
    }
    const Json parsed = Json::parse(fuzz::as_text(data + 1, size - 1));
    if (!parsed.contains("fps")) fuzz::require(info.fps == profile.fps, "absent fps gives the profile's");
    if (!parsed.contains("bitrate"))
        fuzz::require(info.bitrate == profile.bitrate, "absent bitrate gives the profile's");
    if (info.quality) fuzz::require(text::is_valid_utf8(*info.quality), "quality text is UTF-8");
    return 0;
}
