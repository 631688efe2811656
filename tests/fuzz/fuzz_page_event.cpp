// A text message from a player page (valid UTF-8: the WebSocket layer refuses any other text
// message), taken the way the hub and the receiver take it: parsed as
// JSON; a non-object is logged cut to 200 characters; an object's "event" and "detail" are
// logged as text; a "player-stats" detail gives the counts the bitrate controller reads with
// read_integer. (The hub's handler and the receiver's on_player_event live inside objects that
// own sockets, so this target drives the same pure steps they are built from.)
// Properties: logged texts are UTF-8 within their limit, and a readable report gives a finite,
// non-negative drop ratio.
#include <algorithm>
#include <cmath>

#include "core/text.hpp"
#include "fuzz/fuzz_support.hpp"
#include "receiver/protocol.hpp"

using namespace vistrel;

namespace {

constexpr std::size_t LOGGED_MESSAGE_CHARACTERS = 200;

std::string member_text(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) return {};
    return found->is_string() ? found->get<std::string>() : compact_json(*found);
}

void check_report(const Json& detail) {
    const auto count = [&detail](const char* name) -> std::optional<std::int64_t> {
        const auto member = detail.find(name);
        return member == detail.end() ? std::optional<std::int64_t>(0) : protocol::read_integer(*member);
    };
    const auto received = count("received");
    const auto dropped = count("dropped");
    if (!received || !dropped) return;
    const double ratio = static_cast<double>(std::max<std::int64_t>(0, *dropped)) /
                         static_cast<double>(std::max<std::int64_t>(1, *received));
    fuzz::require(std::isfinite(ratio) && ratio >= 0.0, "drop ratio finite and non-negative");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view message = fuzz::as_text(data, size);
    if (!text::is_valid_utf8(message)) return 0;
    const Json event = Json::parse(message, nullptr, /*allow_exceptions=*/false);
    if (event.is_discarded() || !event.is_object()) {
        const std::string logged = text::take(message, LOGGED_MESSAGE_CHARACTERS);
        fuzz::require(text::is_valid_utf8(logged), "logged raw message is UTF-8");
        fuzz::require(text::length(logged) <= LOGGED_MESSAGE_CHARACTERS, "logged raw message within its limit");
        return 0;
    }
    fuzz::require(text::is_valid_utf8(member_text(event, "event") + member_text(event, "detail")),
                  "logged event texts are UTF-8");
    const auto kind = event.find("event");
    const auto detail = event.find("detail");
    if (kind != event.end() && *kind == "player-stats" && detail != event.end() && detail->is_object())
        check_report(*detail);
    return 0;
}
