#include "page_bridge_server.hpp"

#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "player/listen_socket.hpp"
#include "player/loopback_host.hpp"
#include "app/window_api.hpp"

namespace vistrel::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr int WORKERS = 4;
// An idle keep-alive connection is dropped after this long; a call itself is not timed.
constexpr auto IDLE_TIMEOUT = std::chrono::seconds(60);

// The native shim's post(text), over fetch: the answer settles the call as the native host would,
// and a transport failure rejects it.
std::string fetch_post_expression(unsigned short port) {
    return "fetch(\"http://127.0.0.1:" + std::to_string(port) +
           "/call\", { method: \"POST\", headers: { \"Content-Type\": \"application/json\" }, body: text })"
           ".then((response) => response.json())"
           ".then((answer) => window.__vistrelHostSettle(answer.id, answer.ok, answer.value),"
           " (failure) => window.__vistrelHostSettle(JSON.parse(text).id, false, String(failure)))";
}

Response plain(http::status status, const Request& request, std::string body = {}) {
    Response response(status, request.version());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = body.empty() ? std::string(http::obsolete_reason(status)) : std::move(body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}

bool is_json(const Request& request) {
    const auto type = request.find(http::field::content_type);
    return type != request.end() && type->value().starts_with("application/json");
}

}  // namespace

struct PageBridgeServer::Impl {
    Impl(platform::BridgeDispatcher dispatcher, std::string allowed_origin, unsigned short port)
        : _dispatcher(std::move(dispatcher)), _origin(std::move(allowed_origin)) {
        listen_on_loopback(_acceptor, port);
        _port = _acceptor.local_endpoint().port();
        _shim = platform::bridge_shim_script(WindowApi::method_names(), fetch_post_expression(_port));
    }

    const platform::BridgeDispatcher _dispatcher;
    const std::string _origin;
    unsigned short _port = 0;
    std::string _shim;  // immutable after construction
    net::io_context _io;
    tcp::acceptor _acceptor{_io};
    std::vector<std::thread> _workers;  // main thread only

    // One client connection; requests on it are answered in turn (keep-alive).
    struct Connection : std::enable_shared_from_this<Connection> {
        Connection(Impl& server, tcp::socket socket) : server(server), stream(std::move(socket)) {}
        Impl& server;
        beast::tcp_stream stream;
        beast::flat_buffer buffer;
        Request request;
        Response response;

        void read_next() {
            request = {};
            stream.expires_after(IDLE_TIMEOUT);
            http::async_read(stream, buffer, request,
                             [self = shared_from_this()](error_code error, std::size_t) { self->on_request(error); });
        }

        void on_request(error_code error) {
            if (error) return;  // closed, timed out or unreadable: the connection ends here
            stream.expires_never();
            try {
                response = server._respond(request);
            } catch (const std::exception&) {  // a fault of this server: the worker must live on
                response = plain(http::status::internal_server_error, request);
            }
            http::async_write(stream, response, [self = shared_from_this()](error_code written, std::size_t) {
                if (!written && self->response.keep_alive()) self->read_next();
                else self->stream.socket().shutdown(tcp::socket::shutdown_both, written);
            });
        }
    };

    void _accept_next() {
        _acceptor.async_accept([this](error_code error, tcp::socket socket) {
            if (!_acceptor.is_open()) return;
            if (!error) std::make_shared<Connection>(*this, std::move(socket))->read_next();
            _accept_next();
        });
    }

    Response _respond(const Request& request) const {
        const auto host = request.find(http::field::host);
        if (host == request.end() || !is_loopback_host(host->value(), _port))
            return plain(http::status::misdirected_request, request);
        if (request.target() == "/shim.js" && request.method() == http::verb::get) {
            Response response = plain(http::status::ok, request, _shim);
            response.set(http::field::content_type, "text/javascript; charset=utf-8");
            return response;
        }
        if (request.target() != "/call") return plain(http::status::not_found, request);
        const auto origin = request.find(http::field::origin);
        if (origin == request.end() || origin->value() != _origin) return plain(http::status::forbidden, request);
        Response response = request.method() == http::verb::options ? _preflight(request)
                            : request.method() == http::verb::post  ? _call(request)
                                                                    : plain(http::status::method_not_allowed, request);
        response.set(http::field::access_control_allow_origin, _origin);
        response.set(http::field::vary, "Origin");
        return response;
    }

    static Response _preflight(const Request& request) {
        Response response(http::status::no_content, request.version());
        response.keep_alive(request.keep_alive());
        response.set(http::field::access_control_allow_methods, "POST");
        response.set(http::field::access_control_allow_headers, "Content-Type");
        response.prepare_payload();
        return response;
    }

    // Runs the call as the native host does: the result, or the failure's text.
    Response _call(const Request& request) const {
        if (!is_json(request)) return plain(http::status::unsupported_media_type, request);
        Json call = Json::parse(request.body(), nullptr, false);
        if (!call.is_object() || !call["id"].is_number_integer() || !call["method"].is_string())
            return plain(http::status::bad_request, request);
        const platform::BridgeAnswer settled = platform::run_bridge_call(
            _dispatcher, call["method"].get<std::string>(), call["args"].is_array() ? call["args"] : Json::array());
        Json answer = Json::object();
        answer["id"] = call["id"];
        answer["ok"] = settled.ok;
        answer["value"] = settled.value;
        Response response = plain(http::status::ok, request, answer.dump(-1, ' ', false, Json::error_handler_t::replace));
        response.set(http::field::content_type, "application/json; charset=utf-8");
        return response;
    }

    void start() {
        _accept_next();
        for (int i = 0; i < WORKERS; ++i) _workers.push_back(start_named_thread("VistrelTestBridge", [this] { _io.run(); }));
        log::info("Test page bridge listening on http://127.0.0.1:%s", _port);
    }

    void shutdown() {
        _io.stop();
        for (auto& worker : _workers) worker.join();
        _workers.clear();
        error_code ignored;
        _acceptor.close(ignored);
    }
};

PageBridgeServer::PageBridgeServer(platform::BridgeDispatcher dispatcher, std::string allowed_origin,
                                   unsigned short port)
    : _impl(std::make_unique<Impl>(std::move(dispatcher), std::move(allowed_origin), port)) {}

PageBridgeServer::~PageBridgeServer() { shutdown(); }

void PageBridgeServer::start() { _impl->start(); }

void PageBridgeServer::shutdown() { _impl->shutdown(); }

unsigned short PageBridgeServer::port() const { return _impl->_port; }

}  // namespace vistrel::testing
