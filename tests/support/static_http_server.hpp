// A one-page HTTP server on 127.0.0.1 for tests that need a page at a real address.
// Serves `body` as text/html for every GET until destroyed.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

namespace vistrel::testing {

class StaticHttpServer {
public:
    explicit StaticHttpServer(std::string body)
        : _body(std::move(body)),
          _acceptor(_io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
        _thread = std::thread([this] { _serve(); });
    }
    ~StaticHttpServer() {
        _stopping = true;
        // A browser may hold an idle connection open: end it so the serving loop can see the stop.
        if (const int fd = _current_fd.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
        boost::system::error_code ignored;
        // Wake the blocked accept with a connection of our own.
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket poke(io);
        poke.connect(_acceptor.local_endpoint(), ignored);
        _thread.join();
    }
    unsigned short port() const { return _acceptor.local_endpoint().port(); }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

private:
    void _serve() {
        while (!_stopping) {
            boost::system::error_code ec;
            boost::asio::ip::tcp::socket socket(_io);
            _acceptor.accept(socket, ec);
            if (ec || _stopping) return;
            _current_fd = socket.native_handle();
            boost::asio::streambuf request;
            boost::asio::read_until(socket, request, "\r\n\r\n", ec);
            if (ec) continue;
            const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                                         std::to_string(_body.size()) + "\r\nConnection: close\r\n\r\n" + _body;
            boost::asio::write(socket, boost::asio::buffer(response), ec);
            _current_fd = -1;
        }
    }

    std::string _body;
    boost::asio::io_context _io;
    boost::asio::ip::tcp::acceptor _acceptor;
    std::atomic<bool> _stopping{false};
    std::atomic<int> _current_fd{-1};
    std::thread _thread;
};

}  // namespace vistrel::testing
