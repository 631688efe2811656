#include "session/connection_approval.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "platform/secure_random.hpp"
#include "platform/window_host.hpp"

namespace vistrel {
namespace {

constexpr std::size_t TOKEN_RANDOM_BYTES = 8;
// Refusals logged in the form "accepting=… pending=…"; the others name their reason.
constexpr const char* REFUSED_ACCEPTING = "accepting=False";
constexpr const char* REFUSED_PENDING = "pending=True";

std::string new_token() {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string token;
    for (const char byte : platform::secure_random_bytes(TOKEN_RANDOM_BYTES)) {
        const auto value = static_cast<unsigned char>(byte);
        token += HEX[value >> 4];
        token += HEX[value & 0x0F];
    }
    return token;
}

// Valid UTF-8 (the page messages cannot carry anything else), at most the limit in code points.
std::string page_text(const std::string& value) {
    return text::take(text::replace_invalid_utf8(value), APPROVAL_TEXT_LIMIT);
}

// The running time depends only on the lengths, never on where the tokens differ. A token with a
// character outside ASCII never matches.
bool tokens_match(const std::string& given, const std::string& expected) {
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    unsigned char high_bits = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const auto a = static_cast<unsigned char>(given[i]);
        const auto b = static_cast<unsigned char>(expected[i]);
        difference |= static_cast<unsigned char>(a ^ b);
        high_bits |= static_cast<unsigned char>(a | b);
    }
    return difference == 0 && (high_bits & 0x80) == 0;
}

}  // namespace

ConnectionApprovalManager::ConnectionApprovalManager(ApprovalPage& player_hub, std::chrono::milliseconds wait_timeout,
                                                     const Handle<platform::WindowHost>* window)
    : _player_hub(player_hub), _wait_timeout(wait_timeout), _window(window) {
    _player_hub.set_pending_approval_provider([this] { return pending_json(); });
}

ConnectionApprovalManager::~ConnectionApprovalManager() { _player_hub.set_pending_approval_provider(nullptr); }

bool ConnectionApprovalManager::request(const std::string& protocol, const std::string& device_name,
                                        const std::string& model, const std::string& address,
                                        const std::string& token, const Event* abandon,
                                        const std::function<bool()>& sender_gone) {
    const auto pending = _make_request(protocol, device_name, model, address, token);
    const Entry entry = _enter(pending, protocol, device_name);
    _report_line();
    if (entry == Entry::Refused) return false;
    if (entry == Entry::Line) {
        const bool turn = _wait_for_turn(pending, abandon, sender_gone);
        _report_line();
        if (!turn) return false;
    }
    bool completed = false;
    try {
        _announce(*pending);
        completed = _wait(*pending, abandon);
    } catch (...) {
        // Whatever broke, the slot is freed and the page told, or no request could ever wait again.
        _end(pending, false, false);
        throw;
    }
    const bool abandoned = !completed && abandon && abandon->is_set();
    return _end(pending, completed, !completed && !abandoned);
}

bool ConnectionApprovalManager::_wait(const PendingApproval& pending, const Event* abandon) const {
    if (!abandon) return pending.event.wait_for(_wait_timeout);
    constexpr auto STEP = std::chrono::milliseconds(100);
    const auto deadline = std::chrono::steady_clock::now() + _wait_timeout;
    for (;;) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= left.zero()) return pending.event.is_set();
        if (pending.event.wait_for(std::min<std::chrono::steady_clock::duration>(left, STEP))) return true;
        if (abandon->is_set()) return false;
    }
}

bool ConnectionApprovalManager::_wait_for_turn(const std::shared_ptr<PendingApproval>& pending,
                                               const Event* abandon, const std::function<bool()>& sender_gone) {
    constexpr auto STEP = std::chrono::milliseconds(100);
    std::unique_lock guard(_lock);
    for (;;) {
        // Given the slot: its own thread goes on even when a shutdown has emptied the slot since.
        if (pending->has_turn) return true;
        if (pending->turned_out) return false;
        _turn_changed.wait_for(guard, STEP);
        if (pending->has_turn || pending->turned_out) continue;
        guard.unlock();
        const bool gone = (abandon && abandon->is_set()) || (sender_gone && sender_gone());
        guard.lock();
        if (!gone || pending->has_turn || pending->turned_out) continue;
        // Its sender went away (or the caller stops): it leaves the line but keeps its place.
        std::erase(_line, pending);
        _kept_places[pending->address] = {pending->arrival, std::chrono::steady_clock::now() + PLACE_MEMORY};
        return false;
    }
}

std::shared_ptr<PendingApproval> ConnectionApprovalManager::_make_request(const std::string& protocol,
                                                                          const std::string& device_name,
                                                                          const std::string& model,
                                                                          const std::string& address,
                                                                          const std::string& token) const {
    auto pending = std::make_shared<PendingApproval>();
    pending->token = token.empty() ? new_token() : text::replace_invalid_utf8(token);
    pending->protocol = text::replace_invalid_utf8(protocol);
    pending->device_name = page_text(device_name);
    if (pending->device_name.empty()) pending->device_name = UNKNOWN_DEVICE_NAME;
    pending->model = page_text(model);
    pending->address = page_text(address);
    return pending;
}

ConnectionApprovalManager::Entry ConnectionApprovalManager::_enter(const std::shared_ptr<PendingApproval>& pending,
                                                                   const std::string& protocol,
                                                                   const std::string& device_name) {
    const std::string& source = pending->address;
    const char* refusal = nullptr;
    std::size_t waiting = 0;
    bool prompted = false;
    {
        std::lock_guard guard(_lock);
        const auto now = std::chrono::steady_clock::now();
        _forget_old_sources(now);
        prompted = _pending != nullptr;
        refusal = _refusal_for(*pending, now);
        if (!refusal && !_pending && _line.empty()) {
            _pending = pending;
            _last_turn[source] = now;
            return Entry::Slot;
        }
        if (!refusal) {
            _line.push_back(pending);
            waiting = _line.size();
        }
    }
    if (!refusal) {
        if (_line_log.admit(source))
            log::info("Approval request waits its turn protocol=%s device=%s address=%s waiting=%s", protocol,
                      device_name, source, waiting);
        return Entry::Line;
    }
    if (!_rejection_log.admit(source)) return Entry::Refused;
    if (refusal == REFUSED_ACCEPTING || refusal == REFUSED_PENDING) {
        log::info("Approval request rejected accepting=%s pending=%s protocol=%s device=%s",
                  refusal == REFUSED_PENDING, prompted, protocol, device_name);
    } else {
        log::info("Approval request rejected %s protocol=%s device=%s address=%s", refusal, protocol, device_name, source);
    }
    return Entry::Refused;
}

const char* ConnectionApprovalManager::_refusal_for(PendingApproval& pending, std::chrono::steady_clock::time_point now) {
    const std::string& source = pending.address;
    if (!_accepting) return REFUSED_ACCEPTING;
    if (source.empty()) return (_pending || !_line.empty()) ? REFUSED_PENDING : nullptr;
    if (const auto refused = _refused_until.find(source); refused != _refused_until.end() && now < refused->second)
        return "refused_recently=True";
    if (!_pending && _line.empty()) return nullptr;
    if (_pending && _pending->address == source) return REFUSED_PENDING;
    const auto kept = _kept_places.find(source);
    pending.arrival = kept != _kept_places.end() ? kept->second.first : ++_arrivals;
    if (kept != _kept_places.end()) _kept_places.erase(kept);
    // The newer request of a source stands in for its older one, in the older one's place.
    const auto same = std::find_if(_line.begin(), _line.end(), [&](const auto& other) { return other->address == source; });
    if (same != _line.end()) {
        pending.arrival = std::min(pending.arrival, (*same)->arrival);
        (*same)->turned_out = true;
        _line.erase(same);
        _turn_changed.notify_all();
        return nullptr;
    }
    if (_line.size() < APPROVAL_LINE_LIMIT) return nullptr;
    // A full line: a source that never had a turn takes the place of the one that had it last.
    if (_last_turn.contains(source)) return "line_full=True";
    const auto latest = std::max_element(_line.begin(), _line.end(), [this](const auto& a, const auto& b) {
        const auto turn_a = _last_turn.find(a->address);
        const auto turn_b = _last_turn.find(b->address);
        if (turn_b == _last_turn.end()) return false;
        return turn_a == _last_turn.end() || turn_a->second < turn_b->second;
    });
    if (!_last_turn.contains((*latest)->address)) return "line_full=True";
    (*latest)->turned_out = true;
    _line.erase(latest);
    _turn_changed.notify_all();
    return nullptr;
}

std::vector<std::shared_ptr<PendingApproval>>::iterator ConnectionApprovalManager::_next_in_line_locked() {
    // The source whose last turn lies furthest back (never: first), then the earliest arrival.
    const auto key = [this](const std::shared_ptr<PendingApproval>& entry) {
        const auto turn = _last_turn.find(entry->address);
        const auto at = turn == _last_turn.end() ? std::chrono::steady_clock::time_point::min() : turn->second;
        return std::make_pair(at, entry->arrival);
    };
    return std::min_element(_line.begin(), _line.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

void ConnectionApprovalManager::_hand_over_locked(std::chrono::steady_clock::time_point now) {
    if (_pending || _line.empty() || !_accepting) return;
    const auto next = _next_in_line_locked();
    _pending = *next;
    _pending->has_turn = true;
    _line.erase(next);
    _last_turn[_pending->address] = now;
    _turn_changed.notify_all();
}

void ConnectionApprovalManager::_turn_out_line_locked() {
    for (const auto& entry : _line) entry->turned_out = true;
    _line.clear();
    _turn_changed.notify_all();
}

void ConnectionApprovalManager::_forget_old_sources(std::chrono::steady_clock::time_point now) {
    std::erase_if(_refused_until, [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(_kept_places, [now](const auto& entry) { return entry.second.second <= now; });
    // Many addresses at once: keep the memories bounded, forgetting the oldest entries.
    const auto oldest_first = [](const auto& a, const auto& b) { return a.second < b.second; };
    for (auto* memory : {&_refused_until, &_last_turn}) {
        while (memory->size() > REMEMBERED_SOURCES_LIMIT)
            memory->erase(std::min_element(memory->begin(), memory->end(), oldest_first));
    }
    while (_kept_places.size() > REMEMBERED_SOURCES_LIMIT) {
        _kept_places.erase(std::min_element(_kept_places.begin(), _kept_places.end(), [](const auto& a, const auto& b) {
            return a.second.second < b.second.second;
        }));
    }
}

void ConnectionApprovalManager::_report_line() {
    std::lock_guard report(_report_lock);
    std::size_t waiting;
    {
        std::lock_guard guard(_lock);
        waiting = _line.size();
    }
    if (waiting == _reported_line) return;
    _reported_line = waiting;
    _player_hub.broadcast(page_json(Json{{"kind", "approval-queue"}, {"waiting", waiting}}));
}

void ConnectionApprovalManager::_announce(PendingApproval& pending) {
    std::size_t waiting;
    {
        std::lock_guard guard(_lock);
        waiting = _line.size();
    }
    // Prompts that end at once, one after another, are summarised like rejections.
    pending.logged = _prompt_log.admit(pending.address);
    if (pending.logged)
        log::info("Waiting for user approval protocol=%s device=%s model=%s address=%s", pending.protocol,
                  pending.device_name, pending.model, pending.address);
    _player_hub.broadcast(_request_json(pending, waiting));
    _notify(pending);
    if (platform::WindowHost* window = _window ? _window->get() : nullptr) {
        run_safely([window] { window->restore(); });
        run_safely([window] { window->show(); });
    }
}

void ConnectionApprovalManager::_notify(const PendingApproval& pending) {
    NotificationHandler handler;
    {
        std::lock_guard guard(_lock);
        handler = _notification_handler;
    }
    if (!handler) return;
    try {
        handler(pending);
    } catch (const std::runtime_error&) {
        log::error_with_cause("Unable to show connection notification");
    }
}

bool ConnectionApprovalManager::_end(const std::shared_ptr<PendingApproval>& pending, bool completed, bool timed_out) {
    bool allowed;
    {
        std::lock_guard guard(_lock);
        if (_pending == pending) _pending.reset();
        // A request that timed out stays refused whatever was written later.
        allowed = completed && pending->allowed.value_or(false);
        const bool refused_by_user = completed && !allowed && pending->decided_by_user;
        const auto now = std::chrono::steady_clock::now();
        if (!pending->address.empty() && refused_by_user) _refused_until[pending->address] = now + REFUSED_SOURCE_MEMORY;
        _hand_over_locked(now);
    }
    _player_hub.broadcast(page_json(Json{{"kind", "approval-cleared"}, {"token", pending->token}, {"allowed", allowed}}));
    if (pending->logged)
        log::info("Approval completed protocol=%s device=%s allowed=%s timeout=%s", pending->protocol,
                  pending->device_name, allowed, timed_out);
    return allowed;
}

bool ConnectionApprovalManager::respond(const std::string& token, bool allowed) {
    std::lock_guard guard(_lock);
    if (!_pending || !tokens_match(token, _pending->token)) return false;
    _decide(*_pending, allowed);
    _pending->decided_by_user = true;
    return true;
}

void ConnectionApprovalManager::set_accepting(bool accepting) {
    std::lock_guard guard(_lock);
    _accepting = accepting;
    if (accepting) return;
    // The request stays in the slot until its own thread frees it; the line is told no at once.
    if (_pending) _decide(*_pending, false);
    _turn_out_line_locked();
}

bool ConnectionApprovalManager::accepting() const {
    std::lock_guard guard(_lock);
    return _accepting;
}

std::optional<std::string> ConnectionApprovalManager::pending_json() const {
    std::shared_ptr<PendingApproval> pending;
    std::size_t waiting;
    {
        std::lock_guard guard(_lock);
        pending = _pending;
        waiting = _line.size();
    }
    if (!pending) return std::nullopt;
    return _request_json(*pending, waiting);
}

void ConnectionApprovalManager::shutdown() {
    std::lock_guard guard(_lock);
    // Taking the request out of the slot makes a concurrent second call find nothing.
    const std::shared_ptr<PendingApproval> pending = std::move(_pending);
    _pending.reset();
    if (pending) _decide(*pending, false);
    _turn_out_line_locked();
}

void ConnectionApprovalManager::set_notification_handler(NotificationHandler handler) {
    std::lock_guard guard(_lock);
    _notification_handler = std::move(handler);
}

void ConnectionApprovalManager::_decide(PendingApproval& pending, bool allowed) {
    pending.allowed = allowed;
    pending.decided_by_user = false;
    pending.event.set();
}

std::string ConnectionApprovalManager::_request_json(const PendingApproval& pending, std::size_t waiting) const {
    const auto timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(_wait_timeout).count();
    return page_json(Json{{"kind", "approval-request"},
                          {"token", pending.token},
                          {"protocol", pending.protocol},
                          {"deviceName", pending.device_name},
                          {"model", pending.model},
                          {"address", pending.address},
                          {"timeoutSeconds", timeout_seconds},
                          {"waiting", waiting}});
}

}  // namespace vistrel
