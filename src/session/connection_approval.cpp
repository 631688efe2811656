#include "session/connection_approval.hpp"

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
                                        const std::string& token) {
    const auto pending = _make_request(protocol, device_name, model, address, token);
    if (!_take_slot(pending, protocol, device_name)) return false;
    bool completed = false;
    try {
        _announce(*pending);
        completed = pending->event.wait_for(_wait_timeout);
    } catch (...) {
        // Whatever broke, the slot is freed and the page told, or no request could ever wait again.
        _end(pending, false, false);
        throw;
    }
    return _end(pending, completed, !completed);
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
    bool accepting;
    bool waiting;
    {
        std::lock_guard guard(_lock);
        accepting = _accepting;
        waiting = _pending != nullptr;
        if (accepting && !waiting) {
            _pending = pending;
            return true;
        }
    }
    log::info("Approval request rejected accepting=%s pending=%s protocol=%s device=%s", accepting, waiting,
              protocol, device_name);
    return false;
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
