#include "player/player_http_server.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "app/log.hpp"
#include "app/run_safely.hpp"
#include "app/thread.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "player/loopback_host.hpp"

namespace vistrel {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// A silent or stalled client ends its request thread after this long.
constexpr auto REQUEST_TIMEOUT = std::chrono::seconds(15);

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

struct PlayerHttpServer::Impl {
    Impl(std::string_view page_text, const std::filesystem::path& logo_file, unsigned short port)
        : page(page_text), logo(read_logo(logo_file)) {
        try {
            const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
            acceptor.open(endpoint.protocol());
            acceptor.bind(endpoint);
            acceptor.listen();
            bound_port = acceptor.local_endpoint().port();
        } catch (const boost::system::system_error& error) {
            throw OsError(std::error_code(error.code().value(), std::system_category()),
                          "Unable to listen on 127.0.0.1:" + std::to_string(port));
        }
    }

    const std::string page;
    const std::string logo;
    unsigned short bound_port = 0;

    net::io_context accept_io;
    tcp::acceptor acceptor{accept_io};
    std::thread serving;

    std::mutex requests_lock;  // guards requests, stopping
    std::vector<std::shared_ptr<RequestRun>> requests;
    bool stopping = false;

    std::mutex shutdown_lock;  // guards shut_down; held for the whole shutdown
    bool shut_down = false;

    // ---- serving thread ----

    void accept_next() {
        auto run = std::make_shared<RequestRun>();
        acceptor.async_accept(run->socket, [this, run](error_code error) {
            if (!acceptor.is_open()) return;
            if (!error) start_request(run);
            join_finished_requests();
            accept_next();
        });
    }

    void start_request(const std::shared_ptr<RequestRun>& run) {
        std::lock_guard guard(requests_lock);
        if (stopping) return;
        try {
            run->thread = start_named_thread("VistrelPlayerRequest", [this, run] { serve_request(*run); });
        } catch (const std::system_error&) {
            error_code ignored;
            run->socket.close(ignored);  // no thread to own it: the connection ends here
            return;
        }
        requests.push_back(run);
    }

    void join_finished_requests() {
        std::vector<std::shared_ptr<RequestRun>> finished;
        {
            std::lock_guard guard(requests_lock);
            std::erase_if(requests, [&finished](const std::shared_ptr<RequestRun>& run) {
                if (!run->done) return false;
                finished.push_back(run);
                return true;
            });
        }
        for (auto& run : finished) run->thread.join();
    }

    // ---- request threads ----

    void serve_request(RequestRun& run) {
        beast::tcp_stream stream(std::move(run.socket));
        beast::flat_buffer buffer;
        Request request;
        stream.expires_after(REQUEST_TIMEOUT);
        http::async_read(stream, buffer, request, [&](error_code error, std::size_t) {
            if (error) return;
            beast::async_write(stream, respond(request), [&](error_code, std::size_t) {
                error_code ignored;
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            });
        });
        run.io.run();
        stream.close();
        run.done = true;
    }

    http::message_generator respond(const Request& request) const {
        const auto host = request.find(http::field::host);
        if (host == request.end()) return error_response(http::status::bad_request, request);
        if (!is_loopback_host(host->value(), bound_port)) return error_response(http::status::misdirected_request, request);
        if (request.method() != http::verb::get) return error_response(http::status::not_implemented, request);
        const std::string_view target = request.target();
        if (target == "/" || target == "/index.html")
            return content_response(page, "text/html; charset=utf-8", "no-store", request);
        if (target == "/brand-logo.png")
            return content_response(logo, "image/png", "public, max-age=86400", request);
        return error_response(http::status::not_found, request);
    }

    // ---- life ----

    void shutdown() {
        std::lock_guard once(shutdown_lock);
        if (shut_down) return;
        shut_down = true;
        accept_io.stop();
        if (serving.joinable()) run_safely([this] { serving.join(); });
        run_safely([this] { acceptor.close(); });
        end_requests();
    }

    void end_requests() {
        std::vector<std::shared_ptr<RequestRun>> running;
        {
            std::lock_guard guard(requests_lock);
            stopping = true;
            running.swap(requests);
        }
        for (auto& run : running) run->io.stop();
        for (auto& run : running) run->thread.join();
    }
};

PlayerHttpServer::PlayerHttpServer(std::string_view page, const std::filesystem::path& logo_file,
                                   unsigned short port)
    : _impl(std::make_unique<Impl>(page, logo_file, port)) {}

PlayerHttpServer::~PlayerHttpServer() { shutdown(); }

void PlayerHttpServer::start() {
    _impl->serving = start_named_thread("VistrelPlayerHttp", [impl = _impl.get()] {
        impl->accept_next();
        impl->accept_io.run();
    });
    log::info("Player page listening on http://127.0.0.1:%s", _impl->bound_port);
}

void PlayerHttpServer::shutdown() { _impl->shutdown(); }

unsigned short PlayerHttpServer::port() const { return _impl->bound_port; }

}  // namespace vistrel
