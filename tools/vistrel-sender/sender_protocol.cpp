#include "sender_protocol.hpp"

#include "core/text.hpp"
#include "receiver/protocol.hpp"

namespace vistrel::sender {
namespace {

// The JSON object after `prefix`, if the trimmed line starts with it.
std::optional<Json> object_after(std::string_view line, std::string_view prefix) {
    const std::string text = text::trim(line);
    if (!text.starts_with(prefix)) return std::nullopt;
    Json value = Json::parse(text.substr(prefix.size()), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

template <class T>
T member_or(const Json& object, const char* name, T fallback) {
    const auto found = object.find(name);
    if (found == object.end()) return fallback;
    try {
        return found->get<T>();
    } catch (const Json::exception&) {
        return fallback;
    }
}

}  // namespace

std::string hello_line(const std::optional<Json>& protocol, std::string_view codec,
                       std::string_view device_name, int source_width, int source_height) {
    Json hello = Json::object();
    hello["type"] = "hello";
    if (protocol) hello["protocol"] = *protocol;
    hello["codec"] = std::string(codec);
    hello["deviceName"] = std::string(device_name);
    hello["sourceWidth"] = source_width;
    hello["sourceHeight"] = source_height;
    return compact_json(hello) + "\n";
}

std::optional<DiscoveryAnswer> parse_discovery_answer(std::string_view line) {
    const auto object = object_after(line, protocol::DISCOVERY_PREFIX);
    if (!object) return std::nullopt;
    DiscoveryAnswer answer;
    answer.id = member_or<std::string>(*object, "id", "");
    answer.name = member_or<std::string>(*object, "name", "");
    answer.port = member_or<unsigned short>(*object, "port", protocol::VIDEO_PORT);
    answer.protocol = member_or<std::int64_t>(*object, "protocol", 0);
    answer.codec = member_or<std::string>(*object, "codec", "");
    answer.addresses = member_or<std::vector<std::string>>(*object, "addresses", {});
    return answer;
}

Reply parse_reply(std::string_view line) {
    const std::string text = text::trim(line);
    if (text == text::trim(protocol::UNSUPPORTED_LINE)) return {Reply::Kind::Unsupported, {}};
    if (text == text::trim(protocol::BUSY_LINE)) return {Reply::Kind::Busy, {}};
    if (text == text::trim(protocol::DENIED_LINE)) return {Reply::Kind::Denied, {}};
    const auto object = object_after(text, protocol::READY_PREFIX);
    if (!object) return {};
    QualityProfile profile;
    profile.key = member_or<std::string>(*object, "quality", "");
    profile.label = member_or<std::string>(*object, "label", "");
    profile.max_dimension = member_or<int>(*object, "maxDimension", 0);
    profile.bitrate = member_or<long long>(*object, "bitrate", 0);
    profile.fps = member_or<int>(*object, "fps", 30);
    profile.adaptive = member_or<bool>(*object, "adaptive", true);
    return {Reply::Kind::Ready, profile};
}

std::optional<ControlMessage> parse_control_line(std::string_view line) {
    const auto object = object_after(line, protocol::CONTROL_PREFIX);
    if (!object) return std::nullopt;
    ControlMessage message;
    message.bitrate = member_or<std::int64_t>(*object, "bitrate", 0);
    message.request_key_frame = member_or<bool>(*object, "requestKeyFrame", false);
    // The parser keeps integers up to 64 bits exactly; a ping that came as a fraction or beyond
    // 64 bits cannot be echoed digit for digit and is not answered.
    const auto ping = object->find("ping");
    if (ping != object->end() && ping->is_number_integer() &&
        (ping->is_number_unsigned() || ping->get<std::int64_t>() >= 0))
        message.ping = ping->get<std::uint64_t>();
    return message;
}

}  // namespace vistrel::sender
