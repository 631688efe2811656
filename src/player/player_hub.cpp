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

#include "app/log.hpp"
#include "app/thread.hpp"
#include "core/text.hpp"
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

struct PlayerHub::Impl {
    Impl(unsigned short port, std::string origin) : port(port), page_origin(std::move(origin)) {}

    const unsigned short port;
    const std::string page_origin;

    net::io_context io;
    tcp::acceptor acceptor{io};
    net::steady_timer accept_retry{io};
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
    // Every connection from accept to close, handshaking ones included: I/O thread only (and
    // serve()'s own thread once the I/O is over).
    std::map<std::uint64_t, PagePtr> connections;
    std::uint64_t last_id = 0;
    const Event* stop_event = nullptr;  // set before the I/O starts, read by page threads

    std::mutex io_lock;  // guards io_running, stopping
    bool io_running = false;
    bool stopping = false;

    mutable std::mutex clients_lock;  // guards clients
    std::vector<PagePtr> clients;

    std::mutex send_lock;  // serialises every send on every page connection

    std::atomic<std::shared_ptr<const ReceiverStatus>> current{std::make_shared<const ReceiverStatus>()};

    mutable std::mutex hooks_lock;  // guards event_handler, pending_provider, status_handler
    EventHandler event_handler;
    PendingApprovalProvider pending_provider;
    StatusHandler status_handler;

    std::atomic<unsigned short> bound_port{0};
    std::atomic<bool> listening{false};
    Event listen_settled;

    // ---- serving (the serve() thread, which is the I/O thread) ----

    void serve(const Event& stop) {
        stop_event = &stop;
        try {
            open_acceptor();
        } catch (const std::runtime_error&) {  // boost::system::system_error: port taken, access refused
            give_up();
            return;
        }
        if (!begin_io()) {
            acceptor.close();
            listen_settled.set();
            return;
        }
        log::info("WebSocket player bridge listening on %s", bound_port.load());
        listening = true;
        listen_settled.set();
        accept_next();
        try {
            io.run();
        } catch (const std::exception&) {
            log::error_with_cause("WebSocket bridge failed");
        }
        end_io();
    }

    void open_acceptor() {
        const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
        acceptor.open(endpoint.protocol());
        acceptor.bind(endpoint);
        acceptor.listen();
        bound_port = acceptor.local_endpoint().port();
    }

    void give_up() {
        log::error_with_cause("WebSocket bridge failed");
        error_code ignored;
        acceptor.close(ignored);
        listen_settled.set();
        ReceiverStatus failed;
        failed.state = "error";
        failed.title = "播放器服务启动失败";
        failed.detail = "本地端口 " + std::to_string(port) + " 被占用";
        set_status(std::move(failed));
    }

    bool begin_io() {
        std::lock_guard guard(io_lock);
        if (stopping) return false;
        io_running = true;
        work.emplace(io.get_executor());
        return true;
    }

    // Runs what was queued before the door closed; every socket is closed by then, so each
    // pending read and send completes at once and its waiter wakes.
    void end_io() {
        {
            std::lock_guard guard(io_lock);
            io_running = false;
        }
        close_everything();
        io.restart();
        io.run();
        for (auto& [id, page] : connections)
            if (page->thread.joinable()) page->thread.join();
        connections.clear();
    }

    void close_everything() {
        error_code ignored;
        acceptor.close(ignored);
        accept_retry.cancel();
        for (auto& [id, page] : connections) beast::get_lowest_layer(page->ws).close();
        work.reset();
    }

    template <class Handler>
    bool post_to_io(Handler&& handler) {
        std::lock_guard guard(io_lock);
        if (!io_running) return false;
        net::post(io, std::forward<Handler>(handler));
        return true;
    }

    void shutdown() {
        {
            std::lock_guard guard(io_lock);
            if (stopping) return;
            stopping = true;
            if (io_running) net::post(io, [this] { close_everything(); });
        }
        std::lock_guard guard(clients_lock);
        clients.clear();
    }

    // ---- accepting and handshakes (I/O thread) ----

    void accept_next() {
        acceptor.async_accept([this](error_code error, tcp::socket socket) {
            if (!acceptor.is_open()) return;
            if (error) {
                log::warning("WebSocket accept failed: %s", error.message());
                accept_retry.expires_after(ACCEPT_RETRY_DELAY);
                accept_retry.async_wait([this](error_code waited) {
                    if (!waited) accept_next();
                });
                return;
            }
            begin_handshake(std::move(socket));
            accept_next();
        });
    }

    void begin_handshake(tcp::socket socket) {
        auto page = std::make_shared<PageConnection>(std::move(socket), ++last_id);
        connections.emplace(page->id, page);
        beast::tcp_stream& stream = page->ws.next_layer();
        stream.expires_after(HANDSHAKE_TIMEOUT);
        http::async_read(stream, page->read_buffer, page->request,
                         [this, page](error_code error, std::size_t) { on_request(page, error); });
    }

    void on_request(const PagePtr& page, error_code error) {
        if (error) return drop(page);
        if (const auto refused = refusal_status(page->request)) return refuse(page, *refused);
        page->read_buffer.clear();
        page->ws.next_layer().expires_never();
        page->ws.set_option(websocket::stream_base::timeout{HANDSHAKE_TIMEOUT, IDLE_TIMEOUT, true});
        page->ws.read_message_max(MAX_PAGE_MESSAGE_BYTES);
        page->ws.auto_fragment(false);  // one frame per message: the frame is written straight from the caller's bytes
        page->ws.async_accept(page->request, [this, page](error_code accepted) {
            if (accepted) return drop(page);
            start_page_thread(page);
        });
    }

    // A page served from elsewhere, or a name that only resolves here (DNS rebinding), is refused.
    std::optional<http::status> refusal_status(const http::request<http::string_body>& request) const {
        if (!is_loopback_host(request[http::field::host], bound_port.load())) return http::status::forbidden;
        const auto origin = request.find(http::field::origin);
        if (origin != request.end() && origin->value() != page_origin) return http::status::forbidden;
        return std::nullopt;
    }

    void refuse(const PagePtr& page, http::status status) {
        page->refusal = http::response<http::string_body>(status, page->request.version());
        page->refusal.set(http::field::content_type, "text/plain");
        page->refusal.body() = "Forbidden";
        page->refusal.keep_alive(false);
        page->refusal.prepare_payload();
        http::async_write(page->ws.next_layer(), page->refusal,
                          [this, page](error_code, std::size_t) { drop(page); });
    }

    void drop(const PagePtr& page) {
        beast::get_lowest_layer(page->ws).close();
        connections.erase(page->id);
    }

    void start_page_thread(const PagePtr& page) {
        try {
            page->thread = start_named_thread("VistrelPage-" + std::to_string(page->id),
                                              [this, page] { serve_page(page); });
        } catch (const std::system_error&) {
            log::error_with_cause("Unable to start a thread for a page connection");
            drop(page);
        }
    }

    // The page thread posts this as its last act.
    void finish_page(const PagePtr& page) {
        beast::get_lowest_layer(page->ws).close();
        if (page->thread.joinable()) page->thread.join();
        connections.erase(page->id);
    }

    // ---- one page connection (its own thread) ----

    void serve_page(const PagePtr& page) {
        add_client(page);
        try {
            send_text_to(page, current.load()->to_message());
            send_pending_approval(page);
            read_events(page);
        } catch (const std::exception&) {
            log::error_with_cause("Player connection ended by an error");
        }
        remove_clients({page});
        post_to_io([this, page] { finish_page(page); });
    }

    void send_pending_approval(const PagePtr& page) {
        const auto provider = copy_hook(pending_provider);
        if (!provider) return;
        if (const auto message = provider()) send_text_to(page, *message);
    }

    void read_events(const PagePtr& page) {
        while (true) {
            const Incoming incoming = read_next(page);
            if (incoming.error) return;  // closed, normally or not
            if (incoming.text) handle_text(beast::buffers_to_string(page->read_buffer.data()));
            if (stop_event->is_set()) return;
        }
    }

    Incoming read_next(const PagePtr& page) {
        auto done = std::make_shared<std::promise<Incoming>>();
        auto result = done->get_future();
        const bool queued = post_to_io([page, done] {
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

    void handle_text(const std::string& text) {
        const Json event = Json::parse(text, nullptr, false);
        if (event.is_discarded() || !event.is_object()) return log_raw_message(text);
        log::info("Player event=%s detail=%s", member_text(event, "event", "unknown"),
                  member_text(event, "detail", ""));
        const auto handler = copy_hook(event_handler);
        if (handler && !handler(event)) log_raw_message(text);
    }

    // ---- the client set ----

    void add_client(const PagePtr& page) {
        std::lock_guard guard(clients_lock);
        clients.push_back(page);
    }

    void remove_clients(const std::vector<PagePtr>& gone) {
        if (gone.empty()) return;
        std::lock_guard guard(clients_lock);
        std::erase_if(clients, [&gone](const PagePtr& page) {
            return std::find(gone.begin(), gone.end(), page) != gone.end();
        });
    }

    std::vector<PagePtr> copy_clients() const {
        std::lock_guard guard(clients_lock);
        return clients;
    }

    // ---- sending ----

    void send_text_to(const PagePtr& page, const std::string& text) {
        send({page}, Outgoing{{net::buffer(text), net::const_buffer()}, false});
    }

    void broadcast(const Outgoing& message) { send(copy_clients(), message); }

    // All targets get the message under one hold of the send lock, so every page sees every
    // message in the same order; the writes to different pages run side by side.
    void send(const std::vector<PagePtr>& targets, const Outgoing& message) {
        if (targets.empty()) return;
        std::vector<PagePtr> stale;
        {
            std::lock_guard guard(send_lock);
            std::vector<std::future<error_code>> pending;
            pending.reserve(targets.size());
            for (const auto& page : targets) pending.push_back(start_write(page, message));
            for (std::size_t i = 0; i < targets.size(); ++i)
                if (send_failed(pending[i])) stale.push_back(targets[i]);
        }
        remove_clients(stale);
    }

    std::future<error_code> start_write(const PagePtr& page, const Outgoing& message) {
        auto done = std::make_shared<std::promise<error_code>>();
        auto result = done->get_future();
        const bool queued = post_to_io([page, message, done] {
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
        current.store(record);
        const std::string message = record->to_message();
        broadcast(Outgoing{{net::buffer(message), net::const_buffer()}, false});
        const auto observer = copy_hook(status_handler);
        if (!observer) return;
        try {
            observer(*record);
        } catch (const std::runtime_error&) {
            log::error_with_cause("Unable to update receiver status observer");
        }
    }

    template <class Hook>
    Hook copy_hook(const Hook& hook) const {
        std::lock_guard guard(hooks_lock);
        return hook;
    }

    template <class Hook>
    void install_hook(Hook& hook, Hook value) {
        std::lock_guard guard(hooks_lock);
        hook = std::move(value);
    }
};

PlayerHub::PlayerHub(unsigned short port, std::string page_origin)
    : _impl(std::make_unique<Impl>(port, std::move(page_origin))) {}

PlayerHub::~PlayerHub() { _impl->shutdown(); }

void PlayerHub::serve(const Event& stop_event) { _impl->serve(stop_event); }
void PlayerHub::shutdown() { _impl->shutdown(); }

void PlayerHub::set_status(ReceiverStatus status) { _impl->set_status(std::move(status)); }
ReceiverStatus PlayerHub::status() const { return *_impl->current.load(); }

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
    _impl->install_hook(_impl->event_handler, std::move(handler));
}
void PlayerHub::set_pending_approval_provider(PendingApprovalProvider provider) {
    _impl->install_hook(_impl->pending_provider, std::move(provider));
}
void PlayerHub::set_status_handler(StatusHandler handler) {
    _impl->install_hook(_impl->status_handler, std::move(handler));
}

unsigned short PlayerHub::bound_port() const { return _impl->bound_port.load(); }

bool PlayerHub::wait_listening(std::chrono::milliseconds timeout) const {
    _impl->listen_settled.wait_for(timeout);
    return _impl->listening.load();
}

std::size_t PlayerHub::client_count() const {
    std::lock_guard guard(_impl->clients_lock);
    return _impl->clients.size();
}

}  // namespace vistrel
