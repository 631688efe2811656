#include "session/connection_approval.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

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

std::string new_token() { return text::hex(platform::secure_random_bytes(TOKEN_RANDOM_BYTES)); }

// Valid UTF-8 (the page messages cannot carry anything else), at most the limit in code points.
std::string page_text(const std::string& value) {
    return text::take(text::replace_invalid_utf8(value), APPROVAL_TEXT_LIMIT);
}

// What the user's decisions are kept for. Fields cannot run into one another: none holds a LF.
std::string identity_of(const PendingApproval& pending, const std::string& device_id) {
    const std::string id = device_id.empty() ? pending.device_name : page_text(device_id);
    std::string identity = pending.protocol + "\n" + pending.address + "\n" + id;
    std::erase(identity, '\r');
    return identity;
}

// The /24 of a dotted IPv4 address; any other address stands for itself.
std::string network_of(const std::string& address) {
    const auto last_dot = address.rfind('.');
    return std::count(address.begin(), address.end(), '.') == 3 ? address.substr(0, last_dot) : address;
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
                                                     const Handle<platform::WindowHost>* window,
                                                     std::chrono::milliseconds prompt_hold)
    : _player_hub(player_hub), _wait_timeout(wait_timeout), _prompt_hold(prompt_hold), _window(window) {
    _player_hub.set_pending_approval_provider([this] { return pending_json(); });
}

ConnectionApprovalManager::~ConnectionApprovalManager() { _player_hub.set_pending_approval_provider(nullptr); }

bool ConnectionApprovalManager::request(const std::string& protocol, const std::string& device_name,
                                        const std::string& model, const std::string& address,
                                        const std::string& token, const Event* abandon,
                                        const std::function<bool()>& sender_gone) {
    return request(ApprovalRequest{protocol, device_name, model, address, "", token, abandon, sender_gone});
}

bool ConnectionApprovalManager::request(const ApprovalRequest& ask) {
    const Event* const abandon = ask.abandon;
    const auto pending = _make_request(ask);
    const Entry entry = _enter(pending, ask.protocol, ask.device_name);
    _report_line();
    if (entry == Entry::Refused) return false;
    if (entry == Entry::Line) {
        const bool turn = _wait_for_turn(pending, abandon, ask.sender_gone);
        _report_line();
        if (!turn) {
            _log_turned_out(*pending, ask);
            return false;
        }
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

void ConnectionApprovalManager::_log_turned_out(const PendingApproval& pending, const ApprovalRequest& ask) {
    const char* reason = pending.refused_for_full_line ? "line_full=True" : pending.replaced ? "replaced=True" : nullptr;
    if (reason && _rejection_log.admit(pending.address))
        log::info("Approval request rejected %s protocol=%s device=%s address=%s", reason, ask.protocol, ask.device_name,
                  pending.address);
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
        _take_held_prompt_locked(*pending, std::chrono::steady_clock::now());
        guard.unlock();
        const bool gone = (abandon && abandon->is_set()) || (sender_gone && sender_gone());
        guard.lock();
        if (!gone || pending->has_turn || pending->turned_out) continue;
        // Its sender went away (or the caller stops): it leaves the line but keeps its place.
        std::erase(_line, pending);
        _kept_places[pending->address] = {pending->arrival, std::chrono::steady_clock::now() + PLACE_MEMORY, false};
        return false;
    }
}

std::shared_ptr<PendingApproval> ConnectionApprovalManager::_make_request(const ApprovalRequest& ask) const {
    auto pending = std::make_shared<PendingApproval>();
    pending->token = ask.token.empty() ? new_token() : text::replace_invalid_utf8(ask.token);
    pending->protocol = text::replace_invalid_utf8(ask.protocol);
    pending->device_name = page_text(ask.device_name);
    if (pending->device_name.empty()) pending->device_name = UNKNOWN_DEVICE_NAME;
    pending->model = page_text(ask.model);
    pending->address = page_text(ask.address);
    pending->identity = identity_of(*pending, ask.device_id);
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
            _pending->prompted_at = now;
            _last_turn[source] = now;
            return Entry::Slot;
        }
        if (!refusal) {
            _line.push_back(pending);
            waiting = _line.size();
        }
    }
    if (!refusal && pending->successor && _line_log.admit(source)) {
        log::info("Approval request takes the place of its address's prompt protocol=%s device=%s address=%s", protocol,
                  device_name, source);
        return Entry::Line;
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
    if (!_accepting) return REFUSED_ACCEPTING;
    if (pending.address.empty()) return (_pending || !_line.empty()) ? REFUSED_PENDING : nullptr;
    _count_ask_locked(pending.address, now);
    pending.allowed_before = _allowed_until.contains(pending.identity);
    if (const auto refused = _refused_until.find(pending.identity);
        !pending.allowed_before && refused != _refused_until.end() && now < refused->second)
        return "refused_recently=True";
    if (!_pending && _line.empty()) return nullptr;
    _take_place_locked(pending);
    _replace_in_line_locked(pending);
    _take_held_prompt_locked(pending, now);
    if (_line.size() >= APPROVAL_LINE_LIMIT) _make_room_in_line_locked(now);
    return nullptr;
}

void ConnectionApprovalManager::_count_ask_locked(const std::string& source, std::chrono::steady_clock::time_point now) {
    AskCount& asks = _asks[source];
    if (now - asks.since >= ASK_WINDOW) asks = {now, 0};
    ++asks.count;
}

std::uint64_t ConnectionApprovalManager::_recent_asks_locked(const std::string& source) const {
    const auto found = _asks.find(source);
    if (found == _asks.end() || std::chrono::steady_clock::now() - found->second.since >= ASK_WINDOW) return 0;
    return found->second.count;
}

void ConnectionApprovalManager::_take_place_locked(PendingApproval& pending) {
    const auto kept = _kept_places.find(pending.address);
    if (kept == _kept_places.end()) {
        pending.arrival = ++_arrivals;
        return;
    }
    pending.arrival = kept->second.arrival;
    _kept_places.erase(kept);
}

void ConnectionApprovalManager::_take_held_prompt_locked(PendingApproval& pending, std::chrono::steady_clock::time_point now) {
    // A prompt the user has answered keeps its answer; one just shown stays long enough to be
    // answered, so that hellos sent faster than a user reads cannot keep every prompt away.
    if (!_pending || _pending->address != pending.address || _pending->event.is_set() ||
        now - _pending->prompted_at < _prompt_hold)
        return;
    pending.successor = true;
    _decide(*_pending, false);
}

void ConnectionApprovalManager::_replace_in_line_locked(PendingApproval& pending) {
    const auto same = std::find_if(_line.begin(), _line.end(), [&](const auto& other) { return other->address == pending.address; });
    if (same == _line.end()) return;
    pending.arrival = std::min(pending.arrival, (*same)->arrival);
    pending.successor = pending.successor || (*same)->successor;
    (*same)->turned_out = true;
    (*same)->replaced = true;
    _line.erase(same);
    _turn_changed.notify_all();
}

void ConnectionApprovalManager::_make_room_in_line_locked(std::chrono::steady_clock::time_point now) {
    std::map<std::string, std::size_t> per_network;
    for (const auto& entry : _line) ++per_network[network_of(entry->address)];
    // The newest of the busiest /24; a device the user allowed before only when nothing else is left.
    const auto ranks_above = [&](const auto& a, const auto& b) {
        const auto rank = [&](const auto& entry) {
            return std::make_tuple(!entry->allowed_before, per_network[network_of(entry->address)], entry->arrival);
        };
        return rank(a) < rank(b);
    };
    const auto victim = std::max_element(_line.begin(), _line.end(), ranks_above);
    (*victim)->turned_out = true;
    (*victim)->refused_for_full_line = true;
    _kept_places[(*victim)->address] = {(*victim)->arrival, now + PLACE_MEMORY, true};
    _line.erase(victim);
    _turn_changed.notify_all();
}

std::size_t ConnectionApprovalManager::_waiting_locked() const {
    const auto now = std::chrono::steady_clock::now();
    const auto kept = std::count_if(_kept_places.begin(), _kept_places.end(), [now](const auto& entry) {
        return entry.second.refused_for_full_line && now < entry.second.until;
    });
    return _line.size() + static_cast<std::size_t>(kept);
}

std::vector<std::shared_ptr<PendingApproval>>::iterator ConnectionApprovalManager::_next_in_line_locked() {
    // The prompt's successor, a device allowed before, the source whose last turn lies furthest
    // back (never: first), the source that asked least lately (a crowd asks again and again, a
    // sender once or twice), then the earliest arrival.
    const auto key = [this](const std::shared_ptr<PendingApproval>& entry) {
        const auto turn = _last_turn.find(entry->address);
        const auto at = turn == _last_turn.end() ? std::chrono::steady_clock::time_point::min() : turn->second;
        return std::make_tuple(!entry->successor, !entry->allowed_before, at, _recent_asks_locked(entry->address),
                               entry->arrival);
    };
    return std::min_element(_line.begin(), _line.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
}

void ConnectionApprovalManager::_hand_over_locked(std::chrono::steady_clock::time_point now) {
    if (_pending || _line.empty() || !_accepting) return;
    const auto next = _next_in_line_locked();
    _pending = *next;
    _pending->has_turn = true;
    _pending->prompted_at = now;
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
    const auto expired = [now](const auto& entry) { return entry.second <= now; };
    std::erase_if(_refused_until, expired);
    std::erase_if(_allowed_until, expired);
    std::erase_if(_last_turn, [now](const auto& entry) { return entry.second + TURN_MEMORY <= now; });
    std::erase_if(_kept_places, [now](const auto& entry) { return entry.second.until <= now; });
    std::erase_if(_asks, [now](const auto& entry) { return now - entry.second.since >= ASK_WINDOW; });
    // Many addresses at once: keep the memories bounded, forgetting the oldest entries.
    const auto oldest_first = [](const auto& a, const auto& b) { return a.second < b.second; };
    for (auto* memory : {&_refused_until, &_allowed_until, &_last_turn}) {
        while (memory->size() > REMEMBERED_SOURCES_LIMIT)
            memory->erase(std::min_element(memory->begin(), memory->end(), oldest_first));
    }
    while (_asks.size() > REMEMBERED_SOURCES_LIMIT) {
        _asks.erase(std::min_element(_asks.begin(), _asks.end(), [](const auto& a, const auto& b) {
            return a.second.since < b.second.since;
        }));
    }
    while (_kept_places.size() > REMEMBERED_SOURCES_LIMIT) {
        _kept_places.erase(std::min_element(_kept_places.begin(), _kept_places.end(), [](const auto& a, const auto& b) {
            return a.second.until < b.second.until;
        }));
    }
}

void ConnectionApprovalManager::_report_line() {
    std::lock_guard report(_report_lock);
    std::size_t waiting;
    {
        std::lock_guard guard(_lock);
        waiting = _waiting_locked();
    }
    if (waiting == _reported_line) return;
    _reported_line = waiting;
    _player_hub.broadcast(page_json(Json{{"kind", "approval-queue"}, {"waiting", waiting}}));
}

void ConnectionApprovalManager::_announce(PendingApproval& pending) {
    std::size_t waiting;
    {
        std::lock_guard guard(_lock);
        waiting = _waiting_locked();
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
        if (!pending->address.empty() && refused_by_user) _refused_until[pending->identity] = now + REFUSED_SOURCE_MEMORY;
        if (!pending->address.empty() && allowed) _allowed_until[pending->identity] = now + ALLOWED_MEMORY;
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
        waiting = _waiting_locked();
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
