// ConnectionApprovalManager: puts each new connection (Android sender or AirPlay device) in front
// of the user, one request at a time, and blocks the asking thread until the user answers, new
// connections are paused, the program shuts down, or the wait runs out.
//
// Owns the prompted request (`_pending`), the waiting line, the accepting flag and the
// notification hook. One manager per process, alive until the process ends; the page side (the
// hub) and the window handle must outlive it.
// Threads: the Android connection threads and "VistrelAirPlay" call request() (each blocked for
// its turn and the wait); the threads that serve the page's calls call respond(); the tray's
// thread calls set_accepting, accepting and shutdown; the main thread calls shutdown; the hub's
// "VistrelPageEvents" calls pending_json().
// Locks: `_lock` is a leaf, held only for short steps; never during the wait, the broadcasts, the
// notification hook, the window calls or logging, so the hub's locks are never taken under it.
// Every write of a request's decision happens under `_lock` together with setting its event.
// `_report_lock` comes before `_lock` and the hub's locks: held while the line's length is told.
//
// The waiting line: a request that finds the prompt busy waits for its turn instead of being
// refused, at most one per source (a request's non-empty address; a newer one takes the older
// one's place, which is refused). When the prompt ends the next request is the one whose source
// had its last turn longest ago (a source that never had one first), then the earliest in line.
// Only the user's refusal bars a source, for REFUSED_SOURCE_MEMORY; a prompt left unanswered bars
// nobody. A request that leaves the line because its connection went away keeps its place for
// PLACE_MEMORY, so a sender that tries again is not sent to the back. Requests without an address
// (AirPlay, whose supervisor cannot wait in a line) are refused while the prompt is busy, as before.
// The page hears the length of the line with every prompt and whenever it changes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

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
// How long a source stays refused after the user refused its request.
inline constexpr std::chrono::seconds REFUSED_SOURCE_MEMORY{60};
// How long a request that left the line keeps its place for its source's next request.
inline constexpr std::chrono::seconds PLACE_MEMORY{60};
// Most requests waiting in line; a newcomer whose source never had a turn then takes the place of
// the one whose source had its turn last.
inline constexpr std::size_t APPROVAL_LINE_LIMIT = 32;
// Most sources remembered by any rule; beyond it the oldest entries are forgotten.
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
    // Waiting-line state, under `_lock`: its place, whether it was given the slot, and whether
    // it was taken out of the line without a turn.
    std::uint64_t arrival = 0;
    bool has_turn = false;
    bool turned_out = false;
    bool logged = false;  // its prompt was logged (so is its end); written by the asking thread only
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

    // True only when the user allowed this request in time. Waits in line while another request
    // is prompted (see above); refused at once while new connections are paused, while its source
    // is barred, or when its source's request is the one prompted. Without a token, a fresh
    // random one is made. `abandon`, when given and set while the request waits in line or for
    // the user, ends it as refused (the caller is stopping). `sender_gone`, when given and true
    // while the request waits in line, takes it out of the line (its place is kept). Both are
    // looked at every 100 ms. OsError when the secure random source fails (before anything is shown).
    bool request(const std::string& protocol, const std::string& device_name, const std::string& model = "",
                 const std::string& address = "", const std::string& token = "", const Event* abandon = nullptr,
                 const std::function<bool()>& sender_gone = {});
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
    enum class Entry { Slot, Line, Refused };
    // Takes the slot or a place in line; Refused (and the rejection logged) otherwise.
    Entry _enter(const std::shared_ptr<PendingApproval>& pending, const std::string& protocol,
                 const std::string& device_name);
    // Why `pending` may neither take the slot nor wait, or nothing; call under `_lock`. May take
    // another request out of the line to make its place.
    const char* _refusal_for(PendingApproval& pending, std::chrono::steady_clock::time_point now);
    // Waits in line until the request holds the slot (true), or is turned out, abandoned or gone.
    bool _wait_for_turn(const std::shared_ptr<PendingApproval>& pending, const Event* abandon,
                        const std::function<bool()>& sender_gone);
    // The request in line that is served next; call under `_lock` with a non-empty line.
    std::vector<std::shared_ptr<PendingApproval>>::iterator _next_in_line_locked();
    // Gives the free slot to the next in line, if any; call under `_lock`.
    void _hand_over_locked(std::chrono::steady_clock::time_point now);
    // Takes every request out of the line; call under `_lock`.
    void _turn_out_line_locked();
    // Forgets what has expired and keeps the memories bounded; call under `_lock`.
    void _forget_old_sources(std::chrono::steady_clock::time_point now);
    // Tells the page the length of the line when it changed since last told.
    void _report_line();
    // Waits for the decision, the time-out or `abandon`; true when decided.
    bool _wait(const PendingApproval& pending, const Event* abandon) const;
    void _announce(PendingApproval& pending);
    void _notify(const PendingApproval& pending);
    // Frees the slot if it still holds `pending`, tells the page and logs; returns the result.
    bool _end(const std::shared_ptr<PendingApproval>& pending, bool completed, bool timed_out);
    // Writes the decision and wakes the waiting thread; call under `_lock`.
    static void _decide(PendingApproval& pending, bool allowed);
    // `waiting`: how many requests wait in line behind it.
    std::string _request_json(const PendingApproval& pending, std::size_t waiting) const;

    ApprovalPage& _player_hub;
    const std::chrono::milliseconds _wait_timeout;
    const Handle<platform::WindowHost>* const _window;

    // guards _pending, _line, the memories, _accepting, _notification_handler and every decision
    mutable std::mutex _lock;
    std::condition_variable _turn_changed;  // the slot changed hands, or the line was turned out
    std::shared_ptr<PendingApproval> _pending;
    std::vector<std::shared_ptr<PendingApproval>> _line;
    std::uint64_t _arrivals = 0;
    bool _accepting = true;
    NotificationHandler _notification_handler;
    using TimeBySource = std::map<std::string, std::chrono::steady_clock::time_point>;
    TimeBySource _refused_until;  // sources the user refused
    TimeBySource _last_turn;      // when each source last took the slot
    std::map<std::string, std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> _kept_places;
    // Held while the line's length is read and told, so the page hears the lengths in order;
    // taken before `_lock` and the hub's locks.
    std::mutex _report_lock;
    std::size_t _reported_line = 0;  // guarded by _report_lock
    // A flood of hellos from one address writes a few rejection lines and a count, not thousands.
    log::RepeatSummary _rejection_log{"Approval request rejected", std::chrono::seconds(10), 5};
    log::RepeatSummary _line_log{"Approval request waits its turn", std::chrono::seconds(10), 2};
    log::RepeatSummary _prompt_log{"Approval prompt", std::chrono::seconds(10), 5};
};

}  // namespace vistrel
