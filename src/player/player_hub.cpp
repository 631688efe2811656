#include "player/player_hub.hpp"

#include <array>
#include <atomic>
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
#include "core/text.hpp"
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
// Pages send small JSON events; anything far larger is not a page.
constexpr std::size_t MAX_PAGE_MESSAGE_BYTES = 256 * 1024;
constexpr std::size_t LOGGED_MESSAGE_CHARACTERS = 200;

// One page connection. `ws`, `request` and `refusal` are used on the I/O thread only;
// `read_buffer` passes between the I/O thread and the page thread with each read.
struct PageConnection {
    PageConnection(tcp::socket socket, std::uint64_t number) : ws(std::move(socket)), id(number) {}

    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer read_buffer;
    http::request<http::string_body> request;
    http::response<http::string_body> refusal;
    std::thread thread;  // set and joined on the I/O thread (or by serve() once the I/O is over)
    const std::uint64_t id;
};
using PagePtr = std::shared_ptr<PageConnection>;

// What a send puts on the wire as one WebSocket message: up to two buffers, never copied.
struct Outgoing {
    std::array<net::const_buffer, 2> buffers;
    bool binary = false;
};

struct Incoming {
    error_code error;
    bool text = false;
};

std::string member_text(const Json& object, const char* key, const char* missing) {
    const auto found = object.find(key);
    if (found == object.end()) return missing;
    if (found->is_string()) return found->get<std::string>();
    return compact_json(*found);
}

void log_raw_message(const std::string& text) {
    log::info("Player message=%s", text::take(text, LOGGED_MESSAGE_CHARACTERS));
}

bool send_failed(std::future<error_code>& pending) {
    try {
        return static_cast<bool>(pending.get());
    } catch (const std::future_error&) {
        return true;  // the I/O ended before the send ran
    }
}

}  // namespace

// PlayerHub's private state and internals. Members without an underscore are what PlayerHub
// forwards to.
struct PlayerHub::Impl {
    Impl(unsigned short port, std::string origin) : _port(port), _page_origin(std::move(origin)) {}

    const unsigned short _port;
    const std::string _page_origin;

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
        log::info("WebSocket player bridge listening on %s", _bound_port.load());
        _listening = true;
        _listen_settled.set();
        _accept_next();
        try {
            _io.run();
        } catch (const std::exception&) {
            log::error_with_cause("WebSocket bridge failed");
        }
        _end_io();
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
        ReceiverStatus failed;
        failed.state = "error";
        failed.title = "播放器服务启动失败";
        failed.detail = "本地端口 " + std::to_string(_port) + " 被占用";
        set_status(std::move(failed));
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
        for (auto& [id, page] : _connections)
            if (page->thread.joinable()) page->thread.join();
        _connections.clear();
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
        _acceptor.async_accept([this](error_code error, tcp::socket socket) {
            if (!_acceptor.is_open()) return;
            if (error) {
                log::warning("WebSocket accept failed: %s", error.message());
                _accept_retry.expires_after(ACCEPT_RETRY_DELAY);
                _accept_retry.async_wait([this](error_code waited) {
                    if (!waited) _accept_next();
                });
                return;
            }
            _begin_handshake(std::move(socket));
            _accept_next();
        });
    }

    void _begin_handshake(tcp::socket socket) {
        auto page = std::make_shared<PageConnection>(std::move(socket), ++_last_id);
        _connections.emplace(page->id, page);
        beast::tcp_stream& stream = page->ws.next_layer();
        stream.expires_after(HANDSHAKE_TIMEOUT);
        http::async_read(stream, page->read_buffer, page->request,
                         [this, page](error_code error, std::size_t) { _on_request(page, error); });
    }

    void _on_request(const PagePtr& page, error_code error) {
        if (error) return _drop(page);
        if (const auto refused = _refusal_status(page->request)) return _refuse(page, *refused);
        page->read_buffer.clear();
        page->ws.next_layer().expires_never();
        page->ws.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, IDLE_TIMEOUT, true});
        page->ws.read_message_max(MAX_PAGE_MESSAGE_BYTES);
        page->ws.auto_fragment(false);  // one frame per message: the frame is written straight from the caller's bytes
        page->ws.async_accept(page->request, [this, page](error_code accepted) {
            if (accepted) return _drop(page);
            _start_page_thread(page);
        });
    }

    // A page served from elsewhere, or a name that only resolves here (DNS rebinding), is refused.
    std::optional<http::status> _refusal_status(const http::request<http::string_body>& request) const {
        if (!is_loopback_host(request[http::field::host], _bound_port.load())) return http::status::forbidden;
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && origin->value() != _page_origin) return http::status::forbidden;
        return std::nullopt;
    }

    void _refuse(const PagePtr& page, http::status status) {
        page->refusal = http::response<http::string_body>(status, page->request.version());
        page->refusal.set(http::field::content_type, "text/plain");
        page->refusal.body() = "Forbidden";
        page->refusal.keep_alive(false);
        page->refusal.prepare_payload();
        http::async_write(page->ws.next_layer(), page->refusal,
                          [this, page](error_code, std::size_t) { _drop(page); });
    }

    void _drop(const PagePtr& page) {
        beast::get_lowest_layer(page->ws).close();
        _connections.erase(page->id);
    }

    void _start_page_thread(const PagePtr& page) {
        try {
            page->thread = start_named_thread("VistrelPage-" + std::to_string(page->id),
                                              [this, page] { _serve_page(page); });
        } catch (const std::system_error&) {
            log::error_with_cause("Unable to start a thread for a page connection");
            _drop(page);
        }
    }

    // The page thread posts this as its last act.
    void _finish_page(const PagePtr& page) {
        beast::get_lowest_layer(page->ws).close();
        if (page->thread.joinable()) page->thread.join();
        _connections.erase(page->id);
    }

    // ---- one page connection (its own thread) ----

    void _serve_page(const PagePtr& page) {
        _add_client(page);
        try {
            _send_one(page, _status.load()->to_message());
            _send_pending_approval(page);
            _read_events(page);
        } catch (const std::exception&) {
            log::error_with_cause("Player connection ended by an error");
        }
        _remove_clients({page});
        _post_to_io([this, page] { _finish_page(page); });
    }

    void _send_pending_approval(const PagePtr& page) {
        const auto provider = _copy_hook(_pending_approval_provider);
        if (!provider) return;
        if (const auto message = provider()) _send_one(page, *message);
    }

    void _read_events(const PagePtr& page) {
        while (true) {
            const Incoming incoming = _read_next(page);
            if (incoming.error) return;  // closed, normally or not
            if (incoming.text) _handle_text(beast::buffers_to_string(page->read_buffer.data()));
            if (_stop_event->is_set()) return;
        }
    }

    Incoming _read_next(const PagePtr& page) {
        auto done = std::make_shared<std::promise<Incoming>>();
        auto result = done->get_future();
        const bool queued = _post_to_io([page, done] {
            page->read_buffer.clear();
            page->ws.async_read(page->read_buffer, [page, done](error_code error, std::size_t) {
                done->set_value(Incoming{error, page->ws.got_text()});
            });
        });
        if (!queued) return Incoming{net::error::operation_aborted, false};
        try {
            return result.get();
        } catch (const std::future_error&) {
            return Incoming{net::error::operation_aborted, false};
        }
    }

    void _handle_text(const std::string& text) {
        const Json event = Json::parse(text, nullptr, false);
        if (event.is_discarded() || !event.is_object()) return log_raw_message(text);
        log::info("Player event=%s detail=%s", member_text(event, "event", "unknown"),
                  member_text(event, "detail", ""));
        const auto handler = _copy_hook(_event_handler);
        if (handler && !handler(event)) log_raw_message(text);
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

    void _send_one(const PagePtr& page, const std::string& text) {
        _send({page}, Outgoing{{net::buffer(text), net::const_buffer()}, false});
    }

    void broadcast(const Outgoing& message) { _send(_copy_clients(), message); }

    // All targets get the message under one hold of the send lock, so every page sees every
    // message in the same order; the writes to different pages run side by side.
    void _send(const std::vector<PagePtr>& targets, const Outgoing& message) {
        if (targets.empty()) return;
        std::vector<PagePtr> stale;
        {
            std::lock_guard guard(_send_lock);
            std::vector<std::future<error_code>> pending;
            pending.reserve(targets.size());
            for (const auto& page : targets) pending.push_back(_start_write(page, message));
            for (std::size_t i = 0; i < targets.size(); ++i)
                if (send_failed(pending[i])) stale.push_back(targets[i]);
        }
        _remove_clients(stale);
    }

    std::future<error_code> _start_write(const PagePtr& page, const Outgoing& message) {
        auto done = std::make_shared<std::promise<error_code>>();
        auto result = done->get_future();
        const bool queued = _post_to_io([page, message, done] {
            page->ws.binary(message.binary);
            page->ws.async_write(message.buffers,
                                 [done](error_code error, std::size_t) { done->set_value(error); });
        });
        if (!queued) done->set_value(net::error::operation_aborted);
        return result;
    }

    // ---- status and hooks ----

    void set_status(ReceiverStatus status) {
        auto record = std::make_shared<const ReceiverStatus>(std::move(status));
        _status.store(record);
        const std::string message = record->to_message();
        broadcast(Outgoing{{net::buffer(message), net::const_buffer()}, false});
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

PlayerHub::PlayerHub(unsigned short port, std::string page_origin)
    : _impl(std::make_unique<Impl>(port, std::move(page_origin))) {}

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
    std::array<std::uint8_t, FRAME_PREFIX_SIZE> prefix{};
    prefix[0] = frame_type;
    for (std::size_t i = 0; i < 8; ++i) prefix[1 + i] = static_cast<std::uint8_t>(pts_us >> (56 - 8 * i));
    _impl->broadcast(Outgoing{{boost::asio::buffer(prefix), boost::asio::buffer(payload.data(), payload.size())}, true});
}

void PlayerHub::broadcast(const std::string& text) {
    _impl->broadcast(Outgoing{{boost::asio::buffer(text), boost::asio::const_buffer()}, false});
}

void PlayerHub::broadcast_binary(std::span<const std::uint8_t> bytes) {
    _impl->broadcast(Outgoing{{boost::asio::buffer(bytes.data(), bytes.size()), boost::asio::const_buffer()}, true});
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

std::size_t PlayerHub::client_count() const {
    std::lock_guard guard(_impl->_clients_lock);
    return _impl->_clients.size();
}

}  // namespace vistrel
