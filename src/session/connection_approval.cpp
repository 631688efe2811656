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
                                        const std::string& token, const Event* abandon) {
    const auto pending = _make_request(protocol, device_name, model, address, token);
    if (!_take_slot(pending, protocol, device_name)) return false;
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

bool ConnectionApprovalManager::_take_slot(const std::shared_ptr<PendingApproval>& pending,
                                           const std::string& protocol, const std::string& device_name) {
    const std::string& source = pending->address;
    bool accepting;
    bool waiting;
    const char* unfair = nullptr;
    {
        std::lock_guard guard(_lock);
        const auto now = std::chrono::steady_clock::now();
        _forget_old_sources(now);
        accepting = _accepting;
        waiting = _pending != nullptr;
        if (accepting && waiting && !source.empty() && source != _pending->address) _turned_away_at[source] = now;
        if (accepting && !waiting) {
            unfair = _unfair_for(source, now);
            if (!unfair) {
                _pending = pending;
                _last_holder = source;
                _turned_away_at.erase(source);
                return true;
            }
        }
    }
    if (!_rejection_log.admit(source)) return false;
    if (unfair) {
        log::info("Approval request rejected %s protocol=%s device=%s address=%s", unfair, protocol, device_name,
                  source);
    } else {
        log::info("Approval request rejected accepting=%s pending=%s protocol=%s device=%s", accepting, waiting,
                  protocol, device_name);
    }
    return false;
}

const char* ConnectionApprovalManager::_unfair_for(const std::string& source, std::chrono::steady_clock::time_point now) {
    if (source.empty()) return nullptr;
    if (const auto refused = _refused_until.find(source); refused != _refused_until.end() && now < refused->second)
        return "refused_recently=True";
    if (source != _last_holder) return nullptr;
    for (const auto& [other, since] : _turned_away_at) {
        if (other != source && now - since < WAITING_SOURCE_MEMORY) return "another_source_waits=True";
    }
    return nullptr;
}

void ConnectionApprovalManager::_forget_old_sources(std::chrono::steady_clock::time_point now) {
    std::erase_if(_refused_until, [now](const auto& entry) { return entry.second <= now; });
    std::erase_if(_turned_away_at, [now](const auto& entry) { return now - entry.second >= WAITING_SOURCE_MEMORY; });
    // Many addresses at once: keep the memory bounded, forgetting the entries that end soonest.
    for (auto* memory : {&_refused_until, &_turned_away_at}) {
        while (memory->size() > REMEMBERED_SOURCES_LIMIT) {
            memory->erase(std::min_element(memory->begin(), memory->end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
}

void ConnectionApprovalManager::_announce(const PendingApproval& pending) {
    log::info("Waiting for user approval protocol=%s device=%s model=%s address=%s", pending.protocol,
              pending.device_name, pending.model, pending.address);
    _player_hub.broadcast(_request_json(pending));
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
        if (!pending->address.empty() && (timed_out || refused_by_user))
            _refused_until[pending->address] = std::chrono::steady_clock::now() + REFUSED_SOURCE_MEMORY;
    }
    _player_hub.broadcast(page_json(Json{{"kind", "approval-cleared"}, {"token", pending->token}, {"allowed", allowed}}));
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
    // The request stays in the slot until its own thread frees it.
    if (!accepting && _pending) _decide(*_pending, false);
}

bool ConnectionApprovalManager::accepting() const {
    std::lock_guard guard(_lock);
    return _accepting;
}

std::optional<std::string> ConnectionApprovalManager::pending_json() const {
    std::shared_ptr<PendingApproval> pending;
    {
        std::lock_guard guard(_lock);
        pending = _pending;
    }
    if (!pending) return std::nullopt;
    return _request_json(*pending);
}

void ConnectionApprovalManager::shutdown() {
    std::lock_guard guard(_lock);
    // Taking the request out of the slot makes a concurrent second call find nothing.
    const std::shared_ptr<PendingApproval> pending = std::move(_pending);
    _pending.reset();
    if (pending) _decide(*pending, false);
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

std::string ConnectionApprovalManager::_request_json(const PendingApproval& pending) const {
    const auto timeout_seconds = std::chrono::duration_cast<std::chrono::seconds>(_wait_timeout).count();
    return page_json(Json{{"kind", "approval-request"},
                          {"token", pending.token},
                          {"protocol", pending.protocol},
                          {"deviceName", pending.device_name},
                          {"model", pending.model},
                          {"address", pending.address},
                          {"timeoutSeconds", timeout_seconds}});
}

}  // namespace vistrel
