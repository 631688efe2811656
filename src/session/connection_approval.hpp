// ConnectionApprovalManager: puts each new connection (Android sender or AirPlay device) in front
// of the user, one request at a time, and blocks the asking thread until the user answers, new
// connections are paused, the program shuts down, or the wait runs out.
//
// Owns the waiting request (`_pending`), the accepting flag and the notification hook. One
// manager per process, alive until the process ends; the page side (the hub) and the window
// handle must outlive it.
// Threads: the Android connection threads and "VistrelAirPlay" call request() (each blocked for
// the wait); the threads that serve the page's calls call respond(); the tray's thread calls
// set_accepting, accepting and shutdown; the main thread calls shutdown; the hub's page-connection
// threads call pending_json().
// Locks: `_lock` is a leaf, held only for short steps; never during the wait, the broadcasts, the
// notification hook, the window calls or logging, so the hub's locks are never taken under it.
// Every write of a request's decision happens under `_lock` together with setting its event.
//
// Fairness between sources (a request's non-empty address): a source whose request the user
// refused, or left unanswered, is refused at once for REFUSED_SOURCE_MEMORY, without a prompt; and
// the source that held the slot last may not take it again while another source was turned away
// within WAITING_SOURCE_MEMORY (that one gets its turn first). Requests without an address (AirPlay)
// are outside these rules. Either refusal is the same `false` as a taken slot.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/event.hpp"
#include "core/handle.hpp"
#include "session/approval_page.hpp"

namespace vistrel {

namespace platform { class WindowHost; }

inline constexpr double APPROVAL_TIMEOUT_SECONDS = 30.0;
inline constexpr std::chrono::milliseconds APPROVAL_TIMEOUT{static_cast<long long>(APPROVAL_TIMEOUT_SECONDS * 1000)};
// Longest device name, model and address in code points.
inline constexpr std::size_t APPROVAL_TEXT_LIMIT = 64;
inline constexpr const char* UNKNOWN_DEVICE_NAME = "未知设备";
// How long a source stays refused after the user refused it or let its request time out.
inline constexpr std::chrono::seconds REFUSED_SOURCE_MEMORY{60};
// How long a source turned away by a taken slot counts as waiting for its turn (senders retry
// every few seconds).
inline constexpr std::chrono::seconds WAITING_SOURCE_MEMORY{10};
// Most sources remembered by either rule; beyond it the oldest entries are forgotten.
inline constexpr std::size_t REMEMBERED_SOURCES_LIMIT = 1024;

// One request. Every field but `allowed` is fixed at creation; `allowed` is written and read
// under the manager's `_lock` only.
struct PendingApproval {
    std::string token;
    std::string protocol;
    std::string device_name;
    std::string model;
    std::string address;
    Event event;  // set once the request is decided
    std::optional<bool> allowed;
    bool decided_by_user = false;  // the decision came from respond(), under `_lock`
};

class ConnectionApprovalManager {
public:
    // Announces a request (tray balloon, beep, flash); runs on the requesting thread.
    using NotificationHandler = std::function<void(const PendingApproval&)>;

    // Installs pending_json as the hub's pending-approval provider. `wait_timeout` is how long a
    // request waits for the user (tests shorten it). `window`: the program's window, which a
    // request brings to the front; nullable (tests, the AirPlay manager's own manager), and while
    // the handle is still empty the step is skipped.
    explicit ConnectionApprovalManager(ApprovalPage& player_hub, std::chrono::milliseconds wait_timeout = APPROVAL_TIMEOUT,
                                       const Handle<platform::WindowHost>* window = nullptr);
    // Removes the provider from the hub.
    ~ConnectionApprovalManager();
    ConnectionApprovalManager(const ConnectionApprovalManager&) = delete;
    ConnectionApprovalManager& operator=(const ConnectionApprovalManager&) = delete;

    // True only when the user allowed this request in time. Refused at once while another request
    // waits or new connections are paused. Without a token, a fresh random one is made.
    // Also refused at once by the fairness rules above. `abandon`, when given and set while the
    // request waits, ends it as refused (the caller is stopping); it is checked every 100 ms.
    // OsError when the secure random source fails (before anything is shown).
    bool request(const std::string& protocol, const std::string& device_name, const std::string& model = "",
                 const std::string& address = "", const std::string& token = "", const Event* abandon = nullptr);
    // True when `token` names the waiting request and `allowed` was written into it.
    bool respond(const std::string& token, bool allowed);
    // Pausing ends a waiting request as refused; resuming decides nothing.
    void set_accepting(bool accepting);
    bool accepting() const;
    // The approval-request message of the waiting request, or nothing.
    std::optional<std::string> pending_json() const;
    // Ends a waiting request as refused. Idempotent, safe against a concurrent second call.
    void shutdown();
    // May be set while requests run; an empty hook is skipped.
    void set_notification_handler(NotificationHandler handler);

private:
    std::shared_ptr<PendingApproval> _make_request(const std::string& protocol, const std::string& device_name,
                                                   const std::string& model, const std::string& address,
                                                   const std::string& token) const;
    // Takes the slot; false (and the rejection logged) when refused.
    bool _take_slot(const std::shared_ptr<PendingApproval>& pending, const std::string& protocol,
                    const std::string& device_name);
    // Why `source` may not take a free slot now, or nothing; call under `_lock`.
    const char* _unfair_for(const std::string& source, std::chrono::steady_clock::time_point now);
    // Forgets what has expired and keeps both memories bounded; call under `_lock`.
    void _forget_old_sources(std::chrono::steady_clock::time_point now);
    // Waits for the decision, the time-out or `abandon`; true when decided.
    bool _wait(const PendingApproval& pending, const Event* abandon) const;
    void _announce(const PendingApproval& pending);
    void _notify(const PendingApproval& pending);
    // Frees the slot if it still holds `pending`, tells the page and logs; returns the result.
    bool _end(const std::shared_ptr<PendingApproval>& pending, bool completed, bool timed_out);
    // Writes the decision and wakes the waiting thread; call under `_lock`.
    static void _decide(PendingApproval& pending, bool allowed);
    std::string _request_json(const PendingApproval& pending) const;

    ApprovalPage& _player_hub;
    const std::chrono::milliseconds _wait_timeout;
    const Handle<platform::WindowHost>* const _window;

    mutable std::mutex _lock;  // guards _pending, _accepting, _notification_handler and every decision
    std::shared_ptr<PendingApproval> _pending;
    bool _accepting = true;
    NotificationHandler _notification_handler;
    std::map<std::string, std::chrono::steady_clock::time_point> _refused_until;  // by source
    std::map<std::string, std::chrono::steady_clock::time_point> _turned_away_at;  // by source
    std::string _last_holder;  // source of the request that took the slot last
    // A flood of hellos from one address writes a few rejection lines and a count, not thousands.
    log::RepeatSummary _rejection_log{"Approval request rejected", std::chrono::seconds(10), 5};
};

}  // namespace vistrel
