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
// refused, at most one per source (a request's non-empty address). A newer request of a source
// takes the place of its older one, in line or at the prompt (the older one is refused, nobody
// barred), so a hello forged from a sender's address cannot shut the sender out; a prompt shown
// for less than PROMPT_HOLD stays, and the newer request takes it when the hold is over. When the prompt
// ends, the next is: the successor of the prompt just replaced; then a device the user allowed
// before (its protocol, address and device id; the one rule a crowd cannot imitate); then the
// source whose last turn lies furthest back (never, or forgotten after TURN_MEMORY, first); then
// the source that asked least in the last ASK_WINDOW; then the earliest in line. A full line makes room for a newcomer: the newest request of the /24
// holding most of the line is refused and keeps its place for its next request. A request that
// leaves the line because its connection went away also keeps its place, for PLACE_MEMORY.
// Only the user's refusal bars, and only that device at that address, for REFUSED_SOURCE_MEMORY.
// Requests without an address are refused while the prompt is busy, as before.
// The page hears how many wait with every prompt and whenever it changes: the line and the
// senders refused for a full line whose places are kept.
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
// How long a source's turn at the prompt ranks it behind sources that had none.
inline constexpr std::chrono::minutes TURN_MEMORY{10};
// How far back a source's requests are counted: one that asked less goes ahead of one that asked more.
inline constexpr std::chrono::seconds ASK_WINDOW{60};
// How long a prompt stands before a newer request of its address may take its place.
inline constexpr std::chrono::seconds PROMPT_HOLD{5};
// How long a device the user allowed goes ahead of the line.
inline constexpr std::chrono::hours ALLOWED_MEMORY{24};
// Most requests waiting in line; a newcomer then takes the place of the newest of the /24 that
// holds most of the line. Small enough that a sender at its end is prompted within a minute
// while the user refuses a crowd within two seconds each.
inline constexpr std::size_t APPROVAL_LINE_LIMIT = 24;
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
    std::string identity;  // protocol, address and device id: what the user's decisions are kept for
    Event event;  // set once the request is decided
    std::optional<bool> allowed;
    bool decided_by_user = false;  // the decision came from respond(), under `_lock`
    // Waiting-line state, under `_lock`: its place, whether it was given the slot, and whether
    // it was taken out of the line without a turn.
    std::uint64_t arrival = 0;
    bool has_turn = false;
    bool turned_out = false;
    bool allowed_before = false;         // the user allowed this device at this address lately
    bool successor = false;              // it replaced its source's prompted request
    bool refused_for_full_line = false;  // turned out to make room; its place is kept
    bool replaced = false;               // turned out for a newer request of its source
    std::chrono::steady_clock::time_point prompted_at;  // when it took the slot
    bool logged = false;  // its prompt was logged (so is its end); written by the asking thread only
};

// One ask for the user's approval.
struct ApprovalRequest {
    std::string protocol;     // "Android" or "AirPlay"
    std::string device_name;  // shown; cut to 64 code points, "未知设备" when empty
    std::string model;
    std::string address;      // the peer's address: its place in line and the rules are per address
    // What tells devices at one address apart (AirPlay: its device id); empty: the device name.
    std::string device_id;
    std::string token;        // empty: a fresh random one
    // Set while the request waits in line or for the user: ends it as refused (the caller stops).
    const Event* abandon = nullptr;
    // True while the request waits in line: it leaves the line, its place kept (its peer went away).
    std::function<bool()> sender_gone;
};

class ConnectionApprovalManager {
public:
    // Announces a request (tray balloon, beep, flash); runs on the requesting thread.
    using NotificationHandler = std::function<void(const PendingApproval&)>;

    // Installs pending_json as the hub's pending-approval provider. `wait_timeout` is how long a
    // request waits for the user (tests shorten it). `window`: the program's window, which a
    // request brings to the front; nullable (tests, the AirPlay manager's own manager), and while
    // the handle is still empty the step is skipped.
    // `prompt_hold`: PROMPT_HOLD (tests shorten it).
    explicit ConnectionApprovalManager(ApprovalPage& player_hub, std::chrono::milliseconds wait_timeout = APPROVAL_TIMEOUT,
                                       const Handle<platform::WindowHost>* window = nullptr,
                                       std::chrono::milliseconds prompt_hold = PROMPT_HOLD);
    // Removes the provider from the hub.
    ~ConnectionApprovalManager();
    ConnectionApprovalManager(const ConnectionApprovalManager&) = delete;
    ConnectionApprovalManager& operator=(const ConnectionApprovalManager&) = delete;

    // True only when the user allowed this request in time. Waits in line while another request
    // is prompted (see above); refused at once while new connections are paused or while this
    // device at this address is barred; refused later when a newer request of its source takes
    // its place or a full line makes room with it. `abandon` and `sender_gone` are looked at every
    // 100 ms. OsError when the secure random source fails (before anything is shown).
    bool request(const ApprovalRequest& ask);
    // The same, the device told apart by its name.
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
    std::shared_ptr<PendingApproval> _make_request(const ApprovalRequest& ask) const;
    enum class Entry { Slot, Line, Refused };
    // Takes the slot or a place in line; Refused (and the rejection logged) otherwise.
    Entry _enter(const std::shared_ptr<PendingApproval>& pending, const std::string& protocol,
                 const std::string& device_name);
    // Why `pending` may neither take the slot nor wait, or nothing; call under `_lock`. May take
    // another request out of the line, or end the prompted one, to make its place.
    const char* _refusal_for(PendingApproval& pending, std::chrono::steady_clock::time_point now);
    // Its place in line: the one kept for its source, or the last.
    void _take_place_locked(PendingApproval& pending);
    // A newer request of the prompted request's source, once the prompt has shown for
    // PROMPT_HOLD: the prompt is ended for it and it is served next. At entry and while it waits.
    void _take_held_prompt_locked(PendingApproval& pending, std::chrono::steady_clock::time_point now);
    // A newer request of a source in line: it stands in the older one's place.
    void _replace_in_line_locked(PendingApproval& pending);
    // Turns out the newest request of the /24 holding most of the line; its place is kept.
    void _make_room_in_line_locked(std::chrono::steady_clock::time_point now);
    // Counts a request of `source` in the current ASK_WINDOW.
    void _count_ask_locked(const std::string& source, std::chrono::steady_clock::time_point now);
    std::uint64_t _recent_asks_locked(const std::string& source) const;
    // Requests in line and senders refused for a full line whose places are kept.
    std::size_t _waiting_locked() const;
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
    // The rejection line of a request turned out of the line by another's arrival (summarised).
    void _log_turned_out(const PendingApproval& pending, const ApprovalRequest& ask);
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
    const std::chrono::milliseconds _prompt_hold;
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
    TimeBySource _refused_until;  // identities the user refused, until when
    TimeBySource _allowed_until;  // identities the user allowed, until when they go first
    TimeBySource _last_turn;      // when each source last took the slot
    struct KeptPlace {
        std::uint64_t arrival = 0;
        std::chrono::steady_clock::time_point until;
        bool refused_for_full_line = false;
    };
    std::map<std::string, KeptPlace> _kept_places;  // by source
    struct AskCount {
        std::chrono::steady_clock::time_point since;
        std::uint64_t count = 0;
    };
    std::map<std::string, AskCount> _asks;  // requests by source in the window that began `since`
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
