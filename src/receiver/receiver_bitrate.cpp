// VistrelReceiver: the bitrate controller (page reports, quality) and CONTROL lines.
#include "receiver/vistrel_receiver.hpp"
#include "receiver/vistrel_receiver_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <boost/asio/socket_base.hpp>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/settings_store.hpp"
#include "core/text.hpp"
#include "platform/socket_wait.hpp"
#include "platform/uninheritable.hpp"
#include "player/player_hub.hpp"
#include "receiver/mdns/mdns_responder.hpp"
#include "receiver/protocol.hpp"
#include "receiver/sender_connection.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vistrel {
namespace {

// Adaptive controller constants.
constexpr long long MIN_FLOOR = 1'500'000;

// Cuts stop at this share of the profile's bitrate or at MIN_FLOOR, whichever is higher. For a
// 4000000 profile the share is 1400000, so MIN_FLOOR applies.
constexpr double FLOOR_SHARE = 0.35;
// Reports at or above this ratio cut the rate, those at or below LOW_DROP_RATIO count toward a
// raise, and those between hold the rate and restart the count.
constexpr double HIGH_DROP_RATIO = 0.08;
constexpr double CUT_FACTOR = 0.78;
constexpr double LOW_DROP_RATIO = 0.015;
constexpr int REPORTS_BEFORE_RAISE = 3;
constexpr double RAISE_FACTOR = 1.15;
// A step must reach both this amount and MIN_CHANGE_SHARE of the old rate; the share takes over
// above 3000000.
constexpr long long MIN_CHANGE = 150'000;
constexpr double MIN_CHANGE_SHARE = 0.05;

std::string ratio_text(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", ratio);
    return text;
}

}  // namespace

// ---- Bitrate control ---------------------------------------------------------------------------

std::int64_t VistrelReceiver::_bitrate_target() const {
    // Zero means no target has been set, so the profile's rate stands in. With no profile either,
    // the result is 0, which send_control does not send.
    const std::int64_t current = _current_bitrate.load();
    if (current > 0) return current;
    const std::shared_ptr<const QualityProfile> profile = _current_profile.load();
    return profile ? profile->bitrate : 0;
}

// Returns false when a count is present but unreadable. Unknown events, missing details and
// non-adaptive profiles are ignored with true.
bool VistrelReceiver::on_player_event(const Json& event) {
    const auto kind = event.find("event");
    if (kind == event.end()) return true;
    if (*kind == "key-frame-request") {
        _request_key_frame();
        return true;
    }
    if (*kind != "player-stats") return true;
    const auto detail = event.find("detail");
    if (detail == event.end() || !detail->is_object()) return true;
    const std::shared_ptr<const QualityProfile> profile = _current_profile.load();
    if (!profile || !profile->adaptive) return true;

    const auto read_count = [&detail](const char* name) -> std::optional<std::int64_t> {
        const auto member = detail->find(name);
        // A page may leave a count out, which reads as 0.
        if (member == detail->end()) return 0;
        return protocol::read_integer(*member);
    };
    const std::optional<std::int64_t> received_value = read_count("received");
    const std::optional<std::int64_t> dropped_value = read_count("dropped");
    const std::optional<std::int64_t> warmup_value = read_count("warmupDropped");
    if (!received_value || !dropped_value || !warmup_value) return false;
    // Frames the page lost while its decoder warmed up say nothing about the network: they count
    // neither as received nor as dropped, and a report of nothing else leaves the controller alone.
    const std::int64_t warmup = std::clamp<std::int64_t>(*warmup_value, 0, std::max<std::int64_t>(0, *dropped_value));
    // With 100 received, 12 dropped and 10 of those in warm-up, the ratio becomes 2 / 90, about
    // 0.022, and the rate holds. The raw 12 / 100 would have caused a cut.
    if (warmup > 0 && *received_value - warmup <= 0) return true;
    // The minimum of 1 prevents division by zero. Nothing received and 5 dropped gives a ratio of
    // 5, so the rate is cut.
    const std::int64_t received = std::max<std::int64_t>(1, *received_value - warmup);
    const std::int64_t dropped = std::max<std::int64_t>(0, *dropped_value - warmup);
    const double drop_ratio = static_cast<double>(dropped) / static_cast<double>(received);

    const long long ceiling = profile->bitrate;
    const long long current = _current_bitrate.load();
    const long long old = current > 0 ? current : ceiling;
    long long next = old;
    if (drop_ratio >= HIGH_DROP_RATIO) {
        const long long floor = std::max(MIN_FLOOR, truncated(static_cast<double>(ceiling) * FLOOR_SHARE));
        next = std::max(floor, truncated(static_cast<double>(old) * CUT_FACTOR));
        _stable_intervals = 0;
    } else if (drop_ratio <= LOW_DROP_RATIO && old < ceiling) {
        // fetch_add returns the count before this report, hence the + 1. The third low-drop report
        // in a row raises the rate, and counting starts over.
        if (_stable_intervals.fetch_add(1) + 1 >= REPORTS_BEFORE_RAISE) {
            next = std::min(ceiling, truncated(static_cast<double>(old) * RAISE_FACTOR));
            _stable_intervals = 0;
        }
    } else {
        _stable_intervals = 0;
    }
    // Small steps are discarded. With a 4000000 ceiling, a cut from 1600000 stops at the 1500000
    // floor, and that 100000 step is below MIN_CHANGE, so the rate stays at 1600000.
    const long long smallest = std::max(MIN_CHANGE, truncated(static_cast<double>(old) * MIN_CHANGE_SHARE));
    if (std::llabs(next - old) >= smallest) {
        // Stored before sending, so a key-frame request on another thread repeats the new rate.
        _current_bitrate = next;
        log::info("Adaptive bitrate %s -> %s drop_ratio=%s", old, next, ratio_text(drop_ratio));
        // A heavy-loss cut also asks for a key frame, because H.264 frames that depend on lost
        // ones cannot be decoded properly until one arrives.
        send_control(next, drop_ratio >= HIGH_DROP_RATIO);
    }
    return true;
}

void VistrelReceiver::_request_key_frame() {
    if (!_current_profile.load()) return;
    // A CONTROL line carries a bitrate in any case, so the present target is repeated unchanged.
    send_control(_bitrate_target(), true);
}

QualityChange VistrelReceiver::set_quality(const std::string& quality) {
    _settings.set_quality(quality);
    const QualityProfile profile = find_profile(quality).value();
    log::info("Quality preference changed to %s", quality);
    bool active = false;
    {
        // The lock covers just this check, since send_control takes _active_lock itself.
        std::lock_guard guard(_active_lock);
        active = _active_connection != nullptr;
    }
    if (active) {
        // Readers holding the previous profile keep a valid object, because the shared pointer is
        // replaced, not the profile edited. The rate restarts at the new profile's full value,
        // discarding earlier adaptive cuts.
        _current_profile.store(std::make_shared<const QualityProfile>(profile));
        _current_bitrate = profile.bitrate;
        send_control(profile.bitrate, true);
    }
    return {profile.key, profile.label, active};
}

void VistrelReceiver::send_control(std::int64_t bitrate, bool request_key_frame, std::optional<std::uint64_t> ping_nonce) {
    std::shared_ptr<SenderConnection> connection;
    {
        // The copied pointer keeps the connection alive after the lock is released, so a slow
        // write does not hold up threads that need _active_lock.
        std::lock_guard guard(_active_lock);
        connection = _active_connection;
    }
    // A rate of 0 or less suppresses the whole line, ping included.
    if (!connection || bitrate <= 0) return;
    const std::string line = protocol::control_line(bitrate, request_key_frame, ping_nonce);
    try {
        // Held for the complete write, so lines from different threads cannot interleave.
        std::lock_guard guard(_control_lock);
        connection->write_all(line);
    } catch (const std::runtime_error&) {
        // The caller is not told of the failure, and stored targets are not rolled back.
        log::debug("Unable to send control message");
    }
}

}  // namespace vistrel
