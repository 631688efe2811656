// PageClient: a test stand-in for the player page's WebSocket connection to the hub.
// Beast client on 127.0.0.1; every read has a deadline (tcp_stream's timer on an async read run
// to completion) so a test cannot hang.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "player/player_hub.hpp"

namespace vistrel::testing {

struct PageMessage {
    bool binary = false;
    std::string data;  // text, or the raw bytes of a binary message
};

class PageClient {
public:
    // Connects to `hub` as its page does: on the path that holds the hub's secret.
    explicit PageClient(const PlayerHub& hub) : PageClient(hub.bound_port(), hub_path(hub.page_secret())) {}

    // Connects and completes the handshake on `path`; throws boost::system::system_error when
    // refused.
    PageClient(unsigned short port, const std::string& path, std::string origin = "http://127.0.0.1:45881",
               std::string host = "") {
        namespace net = boost::asio;
        using tcp = net::ip::tcp;
        _socket.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        const std::string host_header = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
        _socket.set_option(boost::beast::websocket::stream_base::decorator(
            [origin](boost::beast::websocket::request_type& request) {
                if (!origin.empty()) request.set(boost::beast::http::field::origin, origin);
            }));
        _socket.handshake(host_header, path);
    }

    // The next message, or empty when none arrives within `timeout` or the connection ends.
    // A time-out closes the connection: use it only as a test's last look.
    std::optional<PageMessage> read(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        boost::beast::flat_buffer buffer;
        boost::system::error_code ec = boost::asio::error::would_block;
        _socket.next_layer().expires_after(timeout);
        _socket.async_read(buffer, [&ec](boost::system::error_code result, std::size_t) { ec = result; });
        _io.restart();
        _io.run();
        if (ec) return std::nullopt;
        PageMessage message;
        message.binary = _socket.got_binary();
        message.data = boost::beast::buffers_to_string(buffer.data());
        return message;
    }

    // The next text message whose text contains `needle`, skipping others.
    std::optional<std::string> read_text_containing(const std::string& needle,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto message = read(left);
            if (!message) return std::nullopt;
            if (!message->binary && message->data.find(needle) != std::string::npos) return message->data;
        }
        return std::nullopt;
    }

    void send_text(const std::string& text) {
        _socket.next_layer().expires_after(std::chrono::seconds(5));
        _socket.text(true);
        _socket.write(boost::asio::buffer(text));
    }
    void send_binary(const std::vector<std::uint8_t>& bytes) {
        _socket.next_layer().expires_after(std::chrono::seconds(5));
        _socket.binary(true);
        _socket.write(boost::asio::buffer(bytes));
    }
    void close() {
        boost::system::error_code ignored;
        _socket.next_layer().expires_after(std::chrono::seconds(2));
        _socket.close(boost::beast::websocket::close_code::normal, ignored);
    }
    // Drops the TCP connection without a closing handshake (a crashed page).
    void drop() { _socket.next_layer().close(); }
    // Drops the TCP connection with a reset, so the hub's next send to it fails at once.
    void reset() {
        boost::system::error_code ignored;
        _socket.next_layer().socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
        _socket.next_layer().close();
    }

private:
    boost::asio::io_context _io;
    boost::beast::websocket::stream<boost::beast::tcp_stream> _socket{_io};
};

}  // namespace vistrel::testing
