#include "player/player_http_server.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "player/listen_socket.hpp"
#include "player/loopback_host.hpp"
#include "player/page_secret.hpp"

namespace vistrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// A silent or stalled client ends its request thread after this long.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(15);
constexpr auto ACCEPT_RETRY_DELAY = std::chrono::milliseconds(200);

using Request = http::request<http::string_body>;

std::string read_logo(const std::filesystem::path& logo_file) {
    auto bytes = read_file(logo_file);
    if (!bytes) throw OsError::from_errno("Unable to read " + logo_file.string());
    return std::move(*bytes);
}

http::message_generator error_response(http::status status, const Request& request) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = std::string(http::obsolete_reason(status));
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

http::message_generator content_response(std::string_view body, const char* content_type,
                                         const char* cache_control, const Request& request) {
    http::response<http::span_body<const char>> response(http::status::ok, request.version());
    response.set(http::field::content_type, content_type);
    response.set(http::field::cache_control, cache_control);
    response.body() = {body.data(), body.size()};
    response.keep_alive(false);
    response.prepare_payload();
    return response;
}

// One request on a thread of its own. The thread owns the socket; shutdown() stops `io`, which
// ends the thread's run, and the thread closes the socket itself.
struct RequestRun {
    net::io_context io;
    tcp::socket socket{io};
    std::thread thread;
    std::atomic<bool> done{false};
};

}  // namespace

// PlayerHttpServer's private state and internals. Members without an underscore are what
// PlayerHttpServer forwards to.
struct PlayerHttpServer::Impl {
    Impl(std::string_view page_text, const std::filesystem::path& logo_file, std::string page_secret,
         unsigned short port)
        : _page(page_text), _logo(read_logo(logo_file)), _secret(std::move(page_secret)) {
        try {
            listen_on_loopback(_acceptor, port);
            _bound_port = _acceptor.local_endpoint().port();
        } catch (const boost::system::system_error& error) {
            throw OsError(std::error_code(error.code().value(), std::system_category()),
                          "Unable to listen on 127.0.0.1:" + std::to_string(port));
        }
    }

    const std::string _page;
    const std::string _logo;
    const std::string _secret;
    unsigned short _bound_port = 0;

    net::io_context _accept_io;
    tcp::acceptor _acceptor{_accept_io};
    net::steady_timer _accept_retry{_accept_io};
    std::thread _serving;

    std::mutex _requests_lock;  // guards _requests, _stopping
    std::vector<std::shared_ptr<RequestRun>> _requests;
    bool _stopping = false;

    std::mutex _shutdown_lock;  // guards _shut_down; held for the whole shutdown
    bool _shut_down = false;

    // ---- serving thread ----

    void _accept_next() {
        auto run = std::make_shared<RequestRun>();
        platform::async_accept_uninheritable(_acceptor, run->socket, [this, run](error_code error) {
            if (!_acceptor.is_open()) return;
            _join_finished_requests();
            if (error) {  // out of descriptors, say: wait a little rather than spin
                _accept_retry.expires_after(ACCEPT_RETRY_DELAY);
                _accept_retry.async_wait([this](error_code waited) {
                    if (!waited) _accept_next();
                });
                return;
            }
            _start_request(run);
            _accept_next();
        });
    }

    void _start_request(const std::shared_ptr<RequestRun>& run) {
        std::lock_guard guard(_requests_lock);
        if (_stopping) return;
        try {
            run->thread = start_named_thread("VistrelPlayerRequest", [this, run] { _serve_request(*run); });
        } catch (const std::system_error&) {
            error_code ignored;
            run->socket.close(ignored);  // no thread to own it: the connection ends here
            return;
        }
        _requests.push_back(run);
    }

    void _join_finished_requests() {
        std::vector<std::shared_ptr<RequestRun>> finished;
        {
            std::lock_guard guard(_requests_lock);
            std::erase_if(_requests, [&finished](const std::shared_ptr<RequestRun>& run) {
                if (!run->done) return false;
                finished.push_back(run);
                return true;
            });
        }
        for (auto& run : finished) run->thread.join();
    }

    // ---- request threads ----

    void _serve_request(RequestRun& run) {
        beast::tcp_stream stream(std::move(run.socket));
        beast::flat_buffer buffer;
        Request request;
        stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(stream, buffer, request, [&](error_code error, std::size_t) {
            if (error) return;
            beast::async_write(stream, _respond(request), [&](error_code, std::size_t) {
                error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            });
        });
        run.io.run();
        stream.close();
        run.done = true;
    }

    http::message_generator _respond(const Request& request) const {
        const auto host = request.find(http::field::host);
        if (host == request.end()) return error_response(http::status::bad_request, request);
        if (!is_loopback_host(host->value(), _bound_port)) return error_response(http::status::misdirected_request, request);
        const auto resource = _under_secret(request.target());
        if (!resource) return error_response(http::status::forbidden, request);
        if (request.method() != http::verb::get) return error_response(http::status::not_implemented, request);
        if (*resource == "" || *resource == "index.html")
            return content_response(_page, "text/html; charset=utf-8", "no-store", request);
        if (*resource == "brand-logo.png") return content_response(_logo, "image/png", "no-store", request);
        return error_response(http::status::not_found, request);
    }

    // What `target` names below "/<secret>/", compared as received; nothing when the secret is
    // not its first segment.
    std::optional<std::string_view> _under_secret(std::string_view target) const {
        if (!target.starts_with('/')) return std::nullopt;
        const std::size_t end = target.find('/', 1);
        if (end == std::string_view::npos || !is_page_secret(target.substr(1, end - 1), _secret)) return std::nullopt;
        return target.substr(end + 1);
    }

    // ---- life ----

    void start() {
        _serving = start_named_thread("VistrelPlayerHttp", [this] {
            _accept_next();
            _accept_io.run();
        });
        log::info("Player page listening on http://127.0.0.1:%s", _bound_port);
    }

    void shutdown() {
        std::lock_guard once(_shutdown_lock);
        if (_shut_down) return;
        _shut_down = true;
        _accept_io.stop();
        if (_serving.joinable()) run_safely([this] { _serving.join(); });
        run_safely([this] { _acceptor.close(); });
        _end_requests();
    }

    void _end_requests() {
        std::vector<std::shared_ptr<RequestRun>> running;
        {
            std::lock_guard guard(_requests_lock);
            _stopping = true;
            running.swap(_requests);
        }
        for (auto& run : running) run->io.stop();
        for (auto& run : running) run->thread.join();
    }
};

PlayerHttpServer::PlayerHttpServer(std::string_view page, const std::filesystem::path& logo_file,
                                   std::string page_secret, unsigned short port)
    : _impl(std::make_unique<Impl>(page, logo_file, std::move(page_secret), port)) {}

PlayerHttpServer::~PlayerHttpServer() { shutdown(); }

void PlayerHttpServer::start() { _impl->start(); }

void PlayerHttpServer::shutdown() { _impl->shutdown(); }

unsigned short PlayerHttpServer::port() const { return _impl->_bound_port; }

}  // namespace vistrel
