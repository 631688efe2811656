// PlayerHub: the host end of the player bridge protocol, a WebSocket server on 127.0.0.1.
//
// Owns the set of page connections, the current ReceiverStatus and three hooks (event handler,
// pending-approval provider, status observer).
// Threads: "VistrelWebSocket" runs serve() and with it the hub's I/O: accepting, handshakes and
// every read and write on every page socket happen there, so each socket is owned (and closed)
// by that thread alone. One thread, "VistrelPageEvents", serves every page connection in turn: it
// sends each new page its first messages and handles each message a page sends, running the hooks
// event_handler and pending_approval_provider; a page's next message is read only once the one
// before has been handled. So an idle page costs a socket, not a thread. At most 8 pages are
// served at once (a further handshake is answered 503), and at most 16 connections may be in
// their handshake (a newer one closes the oldest). A page message over 16 KB is refused: the
// connection ends, and the page connects again. Any thread may call set_status, broadcast and
// broadcast_frame (status_handler runs on the caller's thread); a send hands its buffers to the
// I/O thread and waits until every page has taken them or failed. The I/O thread never runs a
// hook or waits for a lock a caller may hold, so a send always completes.
// Slow pages: every page has an outbox on the I/O thread. A send waits up to a second for each
// page to take its message; a page that does not is "behind" until its outbox has drained: sends
// no longer wait for it, its outbox holds at most a few megabytes of frames (the frames beyond are
// dropped for that page alone, and its delta frames then wait for the next key frame), and a page
// with too many messages queued is closed. So a page that stops reading holds up the sender and
// the other pages for one time-out, not until its connection dies.
// Locks: `_clients_lock` (guards the client set) and `_send_lock` (serialises every send on every
// connection) are never held together; `_io_lock` (does the I/O thread still take work) is held
// only to queue work for that thread, and comes after `_send_lock` when a send queues its writes;
// `_hooks_lock` guards the hooks and is held only to copy one. No other lock is taken under any of
// them, and no hub lock is held while a hook runs. Callers may hold their own locks when they call
// in (the receiver's network_lock); hub locks always come after them.
// Safe form: the handshake is refused (403) when its target is not "/<the window's secret>"
// (page_secret.hpp), when an Origin header is present and is not the page's origin, or when the
// Host header is not 127.0.0.1:<port> or localhost:<port>. A refused connection is never a page:
// it takes no page slot, gets no message, reaches no hook and writes no log line.
// Logged page values (the event, its detail, a malformed message) are cut after their control
// characters are escaped, so that an escape's few bytes count as what they take in the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/event.hpp"
#include "core/json_text.hpp"
#include "player/page_secret.hpp"
#include "player/receiver_status.hpp"
#include "session/approval_page.hpp"

namespace vistrel {

inline constexpr unsigned short WEB_SOCKET_PORT = 45882;
inline constexpr const char* PLAYER_PAGE_ORIGIN = "http://127.0.0.1:45881";

// Frame types of the frame message (the cast wire protocol's packet types).
inline constexpr std::uint8_t FRAME_CONFIG = 1;
inline constexpr std::uint8_t FRAME_KEY = 2;
inline constexpr std::uint8_t FRAME_DELTA = 3;
inline constexpr std::size_t FRAME_PREFIX_SIZE = 9;

// The approval manager reaches the hub as its ApprovalPage.
class PlayerHub : public ApprovalPage {
public:
    // Returns false when the page event is malformed (the hub then logs the raw message).
    using EventHandler = std::function<bool(const Json& event)>;
    using PendingApprovalProvider = std::function<std::optional<std::string>()>;
    using StatusHandler = std::function<void(const ReceiverStatus&)>;

    // Opens nothing. `port` 0 picks a free port (tests). Without a `page_secret` the hub makes
    // one of its own, which only page_secret() tells.
    explicit PlayerHub(unsigned short port = WEB_SOCKET_PORT, std::string page_origin = PLAYER_PAGE_ORIGIN,
                       std::string page_secret = new_page_secret());
    // Calls shutdown(); serve() must have returned by then.
    ~PlayerHub();
    PlayerHub(const PlayerHub&) = delete;
    PlayerHub& operator=(const PlayerHub&) = delete;

    // Opens the server and serves until shutdown(); blocks. On a port that cannot be used, or when
    // serving fails later (the listening socket breaks): logs "WebSocket bridge failed", sets the
    // error status and returns. Returns only once every page
    // socket is closed and every page thread joined. A page's handling ends after its next
    // message once `stop_event` is set. Returns at once after shutdown().
    void serve(const Event& stop_event);
    // Stops serving and closes every page connection (serve() then returns). Does not wait for
    // serve(). Idempotent, any thread, also from a hook.
    void shutdown();

    void set_status(ReceiverStatus status);
    ReceiverStatus status() const;
    // One binary message: type, big-endian pts, payload.
    void broadcast_frame(std::uint8_t frame_type, std::uint64_t pts_us, std::span<const std::uint8_t> payload);
    // Sends to every page; returns once each has taken the message, failed, or fallen behind.
    // A text message to every page.
    void broadcast(const std::string& text) override;
    // A binary message to every page.
    void broadcast_binary(std::span<const std::uint8_t> bytes);

    void set_event_handler(EventHandler handler);
    void set_pending_approval_provider(PendingApprovalProvider provider) override;
    void set_status_handler(StatusHandler handler);

    // The port actually listened on once serving (tests use port 0); 0 before.
    unsigned short bound_port() const;
    // Waits until serve() listens or gave up; true when listening (tests, start-up).
    bool wait_listening(std::chrono::milliseconds timeout) const;
    std::size_t client_count() const;
    // What a page must open its connection with (hub_path of it); for the composition root and tests.
    const std::string& page_secret() const;

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

}  // namespace vistrel
