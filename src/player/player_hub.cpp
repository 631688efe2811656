#include "player/player_hub.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/shared_snapshot.hpp"
#include "player/listen_socket.hpp"
#include "player/loopback_host.hpp"

namespace vistrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(30);
// Pages answer the keep-alive pings from their network stack, so only a dead peer goes idle.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(200);
// Pages send small JSON events (a few hundred bytes); a larger message is refused, and the
// connection with it.
constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = 16 * 1024;
// Open pages served at once: the window's and a few more (a browser, a test). One more is refused.
constexpr std::size_t MAX_PAGES = 8;
// Connections still in their handshake; a newer one makes the oldest give way, so that idle
// connections cannot keep a page out.
constexpr std::size_t MAX_HANDSHAKES = 16;
constexpr std::size_t LOGGED_MESSAGE_CHARACTERS = 200;
// A send waits this long for each page to take its message; a page that has not taken it by then
// is behind: sends stop waiting for it until it has caught up (written everything queued to it).
constexpr auto PAGE_WRITE_TIMEOUT = std::chrono::seconds(1);
// What a page that is behind may have queued: frames beyond it are dropped for that page (and
// then every delta frame until the next key frame); more messages than this close it.
constexpr std::size_t MAX_BEHIND_BYTES = 4 * 1024 * 1024;
constexpr std::size_t MAX_QUEUED_MESSAGES = 1024;
// Page events and malformed messages: per page, this many lines in each interval, then a count.
constexpr std::uint64_t PAGE_EVENT_LINES_PER_INTERVAL = 20;

// One message as it goes on the wire, shared by every page it is queued to.
struct Outgoing {
    std::string bytes;
    bool binary = false;
    std::uint8_t frame_type = 0;  // FRAME_CONFIG, FRAME_KEY, FRAME_DELTA; 0: not a frame
};
using OutgoingPtr = std::shared_ptr<const Outgoing>;

enum class Delivery { Taken, Failed };

struct Queued {
    OutgoingPtr message;
    std::shared_ptr<std::promise<Delivery>> taken;  // empty once nobody waits for it
};

// One page connection. Everything but `id` is used on the I/O thread only.
struct PageConnection {
    PageConnection(tcp::socket socket, std::uint64_t number) : ws(std::move(socket)), id(number) {}

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer read_buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> refusal;
    const std::uint64_t id;
    bool page = false;  // past its handshake's request: counts as a page, not a handshake

    std::deque<Queued> outbox;  // the front is on the wire while `writing`
    std::size_t outbox_bytes = 0;
    bool writing = false;
    bool behind = false;        // sends do not wait for it
    bool awaiting_key = false;  // a frame was dropped: delta frames wait for the next key frame
    bool failed = false;        // a write failed or it was closed: nothing more goes out
};
using PagePtr = std::shared_ptr<PageConnection>;

std::string member_text(const Json& object, const char* key, const char* missing) {
    const auto found = object.find(key);
    if (found == object.end()) return missing;
    if (found->is_string()) return found->get<std::string>();
    return compact_json(*found);
}

// `value` as the log writes it (control characters escaped), cut to LOGGED_MESSAGE_CHARACTERS
// characters of that form: a control character counts by the length of its escape, so a page's
// value takes at most a few hundred bytes of the log whatever it holds. `mark_cut` adds "…".
std::string logged_page_value(std::string_view value, bool mark_cut) {
    std::string out;
    std::size_t characters = 0;
    for (std::size_t at = 0; at < value.size();) {
        // One character: a lead byte and at most three continuation bytes (any other byte alone).
        std::size_t end = at + 1;
        if (static_cast<unsigned char>(value[at]) >= 0xC0)
            while (end < value.size() && end < at + 4 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) ++end;
        const std::string_view raw = value.substr(at, end - at);
        const std::string written = log::escape_controls(raw);
        const std::size_t length = written == raw ? 1 : written.size();
        if (characters + length > LOGGED_MESSAGE_CHARACTERS) return mark_cut ? out + "…" : out;
        out += written;
        characters += length;
        at = end;
    }
    return out;
}

void log_raw_message(const std::string& text) {
    log::info("Player message=%s", logged_page_value(text, false));
}

OutgoingPtr text_message(const std::string& text) {
    return std::make_shared<const Outgoing>(Outgoing{text, false, 0});
}

// Accept errors that end serving; the rest (descriptor limits, aborted connections) pass.
bool is_fatal_accept_error(const error_code& error) {
    return error == net::error::bad_descriptor || error == net::error::invalid_argument ||
           error == net::error::not_socket || error == net::error::operation_not_supported;
}

ReceiverStatus serving_failed_status(unsigned short port) {
    ReceiverStatus failed;
    failed.state = "error";
    failed.title = "播放器服务启动失败";
    failed.detail = "本地端口 " + std::to_string(port) + " 被占用";
    return failed;
}

}  // namespace

// PlayerHub's private state and internals. Members without an underscore are what PlayerHub
// forwards to.
struct PlayerHub::Impl {
    Impl(unsigned short port, std::string origin, std::string secret)
        : _port(port), _page_origin(std::move(origin)), _page_secret(std::move(secret)) {}

    const unsigned short _port;
    const std::string _page_origin;
    const std::string _page_secret;

    net::io_context _io;
    tcp::acceptor _acceptor{_io};
    net::steady_timer _accept_retry{_io};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> _work;
    // Every connection from accept to close, handshaking ones included: I/O thread only (and
    // serve()'s own thread once the I/O is over).
    std::map<std::uint64_t, PagePtr> _connections;
    std::uint64_t _last_id = 0;
    const Event* _stop_event = nullptr;  // set before the I/O starts, read by page threads

    std::mutex _io_lock;  // guards _io_running, _stopping
    bool _io_running = false;
    bool _stopping = false;

    mutable std::mutex _clients_lock;  // guards _clients
    std::vector<PagePtr> _clients;

    std::mutex _send_lock;  // serialises every send on every page connection

    SharedSnapshot<ReceiverStatus> _status{std::make_shared<const ReceiverStatus>()};  // leaf lock

    mutable std::mutex _hooks_lock;  // guards _event_handler, _pending_approval_provider, _status_handler
    EventHandler _event_handler;
    PendingApprovalProvider _pending_approval_provider;
    StatusHandler _status_handler;

    bool _accept_failed = false;  // I/O thread, then serve() once the I/O is over

    // Page events and malformed page messages, per page connection.
    log::RepeatSummary _page_lines{"Player event", std::chrono::seconds(10), PAGE_EVENT_LINES_PER_INTERVAL,
                                   2 * PAGE_EVENT_LINES_PER_INTERVAL};
    log::RepeatSummary _refusal_lines{"Player connection refused", std::chrono::seconds(10), 1, 5};
    std::size_t _pages = 0;  // connections counted as pages: I/O thread only

    // The page-events thread: greets each page and handles what pages send, one at a time.
    std::thread _page_events;
    std::mutex _work_lock;  // guards _page_work, _work_stopped
    std::condition_variable _work_ready;
    std::deque<std::function<void()>> _page_work;
    bool _work_stopped = false;

    std::atomic<unsigned short> _bound_port{0};
    std::atomic<bool> _listening{false};
    Event _listen_settled;

    // ---- serving (the serve() thread, which is the I/O thread) ----

    void serve(const Event& stop) {
        _stop_event = &stop;
        try {
            _open_acceptor();
        } catch (const std::runtime_error&) {  // boost::system::system_error: port taken, access refused
            _give_up();
            return;
        }
        if (!_begin_io()) {
            _acceptor.close();
            _listen_settled.set();
            return;
        }
        try {
            _page_events = start_named_thread("VistrelPageEvents", [this] { _run_page_events(); });
        } catch (const std::system_error&) {
            _end_io();
            _give_up();
            return;
        }
        log::info("WebSocket player bridge listening on %s", _bound_port.load());
        _listening = true;
        _listen_settled.set();
        _accept_next();
        bool failed = false;
        try {
            _io.run();
        } catch (const std::exception&) {
            log::error_with_cause("WebSocket bridge failed");
            failed = true;
        }
        _end_io();
        // After the I/O is over, so that the broadcast does not wait for this very thread.
        if (failed || _accept_failed) set_status(serving_failed_status(_bound_port.load()));
    }

    void _open_acceptor() {
        listen_on_loopback(_acceptor, _port);
        _bound_port = _acceptor.local_endpoint().port();
    }

    void _give_up() {
        log::error_with_cause("WebSocket bridge failed");
        error_code ignored;
        _acceptor.close(ignored);
        _listen_settled.set();
        set_status(serving_failed_status(_port));
    }

    bool _begin_io() {
        std::lock_guard guard(_io_lock);
        if (_stopping) return false;
        _io_running = true;
        _work.emplace(_io.get_executor());
        return true;
    }

    // Runs what was queued before the door closed; every socket is closed by then, so each
    // pending read and send completes at once and its waiter wakes.
    void _end_io() {
        {
            std::lock_guard guard(_io_lock);
            _io_running = false;
        }
        _close_everything();
        _io.restart();
        _io.run();
        _stop_page_events();
        _connections.clear();
    }

    // ---- the page-events thread ----

    void _run_page_events() {
        std::unique_lock guard(_work_lock);
        while (true) {
            _work_ready.wait(guard, [this] { return _work_stopped || !_page_work.empty(); });
            if (_page_work.empty()) return;
            auto task = std::move(_page_work.front());
            _page_work.pop_front();
            guard.unlock();
            try {
                task();
            } catch (const std::exception&) {
                log::error_with_cause("Player connection ended by an error");
            }
            guard.lock();
        }
    }

    // Runs what is queued, then ends the thread (the I/O is over by then: sends fail at once).
    void _stop_page_events() {
        {
            std::lock_guard guard(_work_lock);
            _work_stopped = true;
        }
        _work_ready.notify_all();
        if (_page_events.joinable()) _page_events.join();
    }

    void _queue_page_work(std::function<void()> task) {
        {
            std::lock_guard guard(_work_lock);
            _page_work.push_back(std::move(task));
        }
        _work_ready.notify_one();
    }

    void _close_everything() {
        error_code ignored;
        _acceptor.close(ignored);
        _accept_retry.cancel();
        for (auto& [id, page] : _connections) beast::get_lowest_layer(page->ws).close();
        _work.reset();
    }

    template <class Handler>
    bool _post_to_io(Handler&& handler) {
        std::lock_guard guard(_io_lock);
        if (!_io_running) return false;
        net::post(_io, std::forward<Handler>(handler));
        return true;
    }

    void shutdown() {
        {
            std::lock_guard guard(_io_lock);
            if (_stopping) return;
            _stopping = true;
            if (_io_running) net::post(_io, [this] { _close_everything(); });
        }
        std::lock_guard guard(_clients_lock);
        _clients.clear();
    }

    // ---- accepting and handshakes (I/O thread) ----

    void _accept_next() {
        auto socket = std::make_shared<tcp::socket>(_io);
        platform::async_accept_uninheritable(_acceptor, *socket, [this, socket](error_code error) {
            if (!_acceptor.is_open()) return;
            if (is_fatal_accept_error(error)) {
                // The listening socket itself is gone: serving is over.
                log::error("WebSocket bridge failed: %s", error.message());
                _accept_failed = true;
                _close_everything();
                return;
            }
            if (error) {
                log::warning("WebSocket accept failed: %s", error.message());
                _accept_retry.expires_after(ACCEPT_RETRY_DELAY);
                _accept_retry.async_wait([this](error_code waited) {
                    if (!waited) _accept_next();
                });
                return;
            }
            _begin_handshake(std::move(*socket));
            _accept_next();
        });
    }

    void _begin_handshake(tcp::socket socket) {
        if (_connections.size() - _pages >= MAX_HANDSHAKES) _drop_oldest_handshake();
        // A frame larger than loopback's segment (64 KB: 2560x1600 at 24 Mbit/s) otherwise had its
        // last part held back until the page's delayed acknowledgement, a frame's time later.
        error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        auto page = std::make_shared<PageConnection>(std::move(socket), ++_last_id);
        _connections.emplace(page->id, page);
        beast::tcp_stream& stream = page->ws.next_layer();
        stream.expires_after(HANDSHAKE_TIMEOUT);
        http::async_read(stream, page->read_buffer, page->request,
                         [this, page](error_code error, std::size_t) { _on_request(page, error); });
    }

    void _drop_oldest_handshake() {
        const auto oldest = std::find_if(_connections.begin(), _connections.end(),
                                         [](const auto& entry) { return !entry.second->page; });
        if (oldest == _connections.end()) return;
        if (_refusal_lines.admit("handshakes"))
            log::info("Player connection refused: %s handshakes waiting", MAX_HANDSHAKES);
        const PagePtr page = oldest->second;
        _drop(page);
    }

    void _on_request(const PagePtr& page, error_code error) {
        if (error) return _drop(page);
        if (const auto refused = _refusal_status(page->request)) return _refuse(page, *refused);
        if (_pages >= MAX_PAGES) {
            if (_refusal_lines.admit("pages")) log::info("Player connection refused: %s pages open", MAX_PAGES);
            return _refuse(page, http::status::service_unavailable);
        }
        page->page = true;
        ++_pages;
        page->read_buffer.clear();
        page->ws.next_layer().expires_never();
        page->ws.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, IDLE_TIMEOUT, true});
        page->ws.read_message_max(MAX_PAGE_MESSAGE_BYTES);
        page->ws.auto_fragment(false);  // one frame per message: the frame is written straight from the caller's bytes
        page->ws.async_accept(page->request, [this, page](error_code accepted) {
            if (accepted) return _drop(page);
            _queue_page_work([this, page] { _greet(page); });
        });
    }

    // A program without the window's secret, a page served from elsewhere, or a name that only
    // resolves here (DNS rebinding), is refused.
    std::optional<http::status> _refusal_status(const http::request<http::string_body>& request) const {
        const std::string_view target = request.target();
        if (!target.starts_with('/') || !is_page_secret(target.substr(1), _page_secret)) return http::status::forbidden;
        if (!is_loopback_host(request[http::field::host], _bound_port.load())) return http::status::forbidden;
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && origin->value() != _page_origin) return http::status::forbidden;
        return std::nullopt;
    }

    void _refuse(const PagePtr& page, http::status status) {
        page->refusal = http::response<http::string_body>(status, page->request.version());
        page->refusal.set(http::field::content_type, "text/plain");
        page->refusal.body() = status == http::status::forbidden ? "Forbidden" : "Too many pages";
        page->refusal.keep_alive(false);
        page->refusal.prepare_payload();
        http::async_write(page->ws.next_layer(), page->refusal,
                          [this, page](error_code, std::size_t) { _drop(page); });
    }

    // Closes the connection and forgets it; a second call for the same page does nothing more.
    void _drop(const PagePtr& page) {
        beast::get_lowest_layer(page->ws).close();
        if (_connections.erase(page->id) > 0 && page->page) --_pages;
    }

    // ---- one page connection: greeting and events on the page-events thread, reads on the I/O thread ----

    void _greet(const PagePtr& page) {
        _add_client(page);
        try {
            _send_one(page, _status.load()->to_message());
            _send_pending_approval(page);
        } catch (const std::exception&) {
            log::error_with_cause("Player connection ended by an error");
            return _page_gone(page);
        }
        if (!_post_to_io([this, page] { _read_next(page); })) _remove_clients({page});
    }

    // Out of the client set, then closed on the I/O thread.
    void _page_gone(const PagePtr& page) {
        _remove_clients({page});
        _post_to_io([this, page] { _drop(page); });
    }

    void _send_pending_approval(const PagePtr& page) {
        const auto provider = _copy_hook(_pending_approval_provider);
        if (!provider) return;
        if (const auto message = provider()) _send_one(page, *message);
    }

    // I/O thread. The next read starts only once the message before has been handled, so a page
    // can have at most one message waiting for the page-events thread.
    void _read_next(const PagePtr& page) {
        page->read_buffer.clear();
        page->ws.async_read(page->read_buffer, [this, page](error_code error, std::size_t) {
            if (error) {
                if (error == websocket::error::message_too_big && _refusal_lines.admit("page " + std::to_string(page->id)))
                    log::info("Player message refused: larger than %s bytes", MAX_PAGE_MESSAGE_BYTES);
                return _queue_page_work([this, page] { _page_gone(page); });  // closed, normally or not
            }
            std::optional<std::string> text;
            if (page->ws.got_text()) text = beast::buffers_to_string(page->read_buffer.data());
            _queue_page_work([this, page, text = std::move(text)] {
                if (text) _handle_text(*page, *text);
                if (_stop_event->is_set()) return _page_gone(page);
                if (!_post_to_io([this, page] { _read_next(page); })) _remove_clients({page});
            });
        });
    }

    void _handle_text(const PageConnection& page, const std::string& text) {
        const std::string source = "page " + std::to_string(page.id);
        const Json event = Json::parse(text, nullptr, false);
        if (event.is_discarded() || !event.is_object()) {
            if (_page_lines.admit(source)) log_raw_message(text);
            return;
        }
        const bool logged = _page_lines.admit(source);
        if (logged)
            log::info("Player event=%s detail=%s", logged_page_value(member_text(event, "event", "unknown"), true),
                      logged_page_value(member_text(event, "detail", ""), true));
        const auto handler = _copy_hook(_event_handler);
        if (handler && !handler(event) && logged) log_raw_message(text);
    }

    // ---- the client set ----

    void _add_client(const PagePtr& page) {
        std::lock_guard guard(_clients_lock);
        _clients.push_back(page);
    }

    void _remove_clients(const std::vector<PagePtr>& gone) {
        if (gone.empty()) return;
        std::lock_guard guard(_clients_lock);
        std::erase_if(_clients, [&gone](const PagePtr& page) {
            return std::find(gone.begin(), gone.end(), page) != gone.end();
        });
    }

    std::vector<PagePtr> _copy_clients() const {
        std::lock_guard guard(_clients_lock);
        return _clients;
    }

    // ---- sending ----

    void _send_one(const PagePtr& page, const std::string& text) { _send({page}, text_message(text)); }

    void broadcast(const OutgoingPtr& message) { _send(_copy_clients(), message); }

    // All targets get the message under one hold of the send lock, so every page sees every
    // message in the same order. The send waits until each page has taken it, failed, or
    // PAGE_WRITE_TIMEOUT has passed; a page that times out is behind from then on, and from then
    // on its messages wait in its outbox (frames dropped beyond MAX_BEHIND_BYTES) while the sender
    // and the other pages go on.
    void _send(const std::vector<PagePtr>& targets, const OutgoingPtr& message) {
        if (targets.empty()) return;
        std::vector<PagePtr> stale;
        {
            std::lock_guard guard(_send_lock);
            std::vector<std::future<Delivery>> pending;
            pending.reserve(targets.size());
            for (const auto& page : targets) pending.push_back(_queue_to(page, message));
            const auto deadline = std::chrono::steady_clock::now() + PAGE_WRITE_TIMEOUT;
            for (std::size_t i = 0; i < targets.size(); ++i) {
                if (pending[i].wait_until(deadline) == std::future_status::timeout) {
                    _post_to_io([this, page = targets[i]] { _fall_behind(page); });
                } else if (delivery(pending[i]) == Delivery::Failed) {
                    stale.push_back(targets[i]);
                }
            }
        }
        _remove_clients(stale);
    }

    static Delivery delivery(std::future<Delivery>& pending) {
        try {
            return pending.get();
        } catch (const std::future_error&) {
            return Delivery::Failed;  // the I/O ended before the send ran
        }
    }

    std::future<Delivery> _queue_to(const PagePtr& page, const OutgoingPtr& message) {
        auto taken = std::make_shared<std::promise<Delivery>>();
        auto result = taken->get_future();
        if (!_post_to_io([this, page, message, taken] { _offer(page, Queued{message, taken}); }))
            taken->set_value(Delivery::Failed);
        return result;
    }

    // ---- a page's outbox (I/O thread) ----

    void _offer(const PagePtr& page, Queued queued) {
        if (page->outbox.size() >= MAX_QUEUED_MESSAGES) _fail_page(*page);  // it reconnects and starts afresh
        if (page->failed) return queued.taken->set_value(Delivery::Failed);
        if (!_admit(*page, *queued.message)) return queued.taken->set_value(Delivery::Taken);
        if (page->behind) {
            queued.taken->set_value(Delivery::Taken);
            queued.taken.reset();
        }
        page->outbox_bytes += queued.message->bytes.size();
        page->outbox.push_back(std::move(queued));
        if (!page->writing) _write_next(page);
    }

    // Whether `message` joins the page's outbox; a frame that does not is dropped for this page.
    static bool _admit(PageConnection& page, const Outgoing& message) {
        if (message.frame_type == 0) return true;
        if (page.awaiting_key && message.frame_type == FRAME_DELTA) return false;
        if (page.behind && page.outbox_bytes + message.bytes.size() > MAX_BEHIND_BYTES) {
            page.awaiting_key = true;
            return false;
        }
        if (message.frame_type == FRAME_KEY) page.awaiting_key = false;
        return true;
    }

    void _write_next(const PagePtr& page) {
        if (page->failed) return _fail_outbox(*page);
        page->writing = true;
        const Outgoing& message = *page->outbox.front().message;
        page->ws.binary(message.binary);
        page->ws.async_write(net::buffer(message.bytes), [this, page](error_code error, std::size_t) {
            _on_written(page, error);
        });
    }

    void _on_written(const PagePtr& page, error_code error) {
        page->writing = false;
        Queued done = std::move(page->outbox.front());
        page->outbox.pop_front();
        page->outbox_bytes -= done.message->bytes.size();
        if (error) page->failed = true;
        if (done.taken) done.taken->set_value(error ? Delivery::Failed : Delivery::Taken);
        if (page->failed) return _fail_outbox(*page);
        if (!page->outbox.empty()) return _write_next(page);
        page->behind = false;  // caught up
    }

    void _fall_behind(const PagePtr& page) {
        if (page->failed || page->outbox.empty()) return;  // it made it after all
        page->behind = true;
        for (auto& queued : page->outbox) {
            if (queued.taken) queued.taken->set_value(Delivery::Taken);
            queued.taken.reset();
        }
    }

    static void _fail_page(PageConnection& page) {
        page.failed = true;
        beast::get_lowest_layer(page.ws).close();  // ends its pending write and its read
    }

    // Reports every waiting message as failed; the one on the wire is reported by its write.
    static void _fail_outbox(PageConnection& page) {
        for (auto it = page.outbox.begin() + (page.writing ? 1 : 0); it != page.outbox.end();) {
            if (it->taken) it->taken->set_value(Delivery::Failed);
            page.outbox_bytes -= it->message->bytes.size();
            it = page.outbox.erase(it);
        }
    }

    // ---- status and hooks ----

    void set_status(ReceiverStatus status) {
        auto record = std::make_shared<const ReceiverStatus>(std::move(status));
        _status.store(record);
        broadcast(text_message(record->to_message()));
        const auto observer = _copy_hook(_status_handler);
        if (!observer) return;
        try {
            observer(*record);
        } catch (const std::runtime_error&) {
            log::error_with_cause("Unable to update receiver status observer");
        }
    }

    template <class Hook>
    Hook _copy_hook(const Hook& hook) const {
        std::lock_guard guard(_hooks_lock);
        return hook;
    }

    template <class Hook>
    void install_hook(Hook& hook, Hook value) {
        std::lock_guard guard(_hooks_lock);
        hook = std::move(value);
    }
};

PlayerHub::PlayerHub(unsigned short port, std::string page_origin, std::string page_secret)
    : _impl(std::make_unique<Impl>(port, std::move(page_origin), std::move(page_secret))) {}

PlayerHub::~PlayerHub() { _impl->shutdown(); }

void PlayerHub::serve(const Event& stop_event) { _impl->serve(stop_event); }
void PlayerHub::shutdown() { _impl->shutdown(); }

void PlayerHub::set_status(ReceiverStatus status) { _impl->set_status(std::move(status)); }
ReceiverStatus PlayerHub::status() const { return *_impl->_status.load(); }

void PlayerHub::broadcast_frame(std::uint8_t frame_type, std::uint64_t pts_us,
                                std::span<const std::uint8_t> payload) {
    //  0       1                               9
    //  +-------+-------------------------------+-------------------
    //  | type  | pts, microseconds, big-endian | H.264 Annex-B payload
    //  +-------+-------------------------------+-------------------
    auto message = std::make_shared<Outgoing>();
    message->binary = true;
    message->frame_type = frame_type;
    message->bytes.reserve(FRAME_PREFIX_SIZE + payload.size());
    message->bytes += static_cast<char>(frame_type);
    for (std::size_t i = 0; i < 8; ++i) message->bytes += static_cast<char>(pts_us >> (56 - 8 * i));
    message->bytes.append(reinterpret_cast<const char*>(payload.data()), payload.size());
    _impl->broadcast(std::move(message));
}

void PlayerHub::broadcast(const std::string& text) { _impl->broadcast(text_message(text)); }

void PlayerHub::broadcast_binary(std::span<const std::uint8_t> bytes) {
    _impl->broadcast(std::make_shared<const Outgoing>(
        Outgoing{std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), true, 0}));
}

void PlayerHub::set_event_handler(EventHandler handler) {
    _impl->install_hook(_impl->_event_handler, std::move(handler));
}
void PlayerHub::set_pending_approval_provider(PendingApprovalProvider provider) {
    _impl->install_hook(_impl->_pending_approval_provider, std::move(provider));
}
void PlayerHub::set_status_handler(StatusHandler handler) {
    _impl->install_hook(_impl->_status_handler, std::move(handler));
}

unsigned short PlayerHub::bound_port() const { return _impl->_bound_port.load(); }

bool PlayerHub::wait_listening(std::chrono::milliseconds timeout) const {
    _impl->_listen_settled.wait_for(timeout);
    return _impl->_listening.load();
}

const std::string& PlayerHub::page_secret() const { return _impl->_page_secret; }

std::size_t PlayerHub::client_count() const {
    std::lock_guard guard(_impl->_clients_lock);
    return _impl->_clients.size();
}

}  // namespace vistrel
