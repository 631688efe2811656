// A sender's UDP socket for the discovery tests: sends a question and waits, with a deadline, for
// one datagram back on its own port.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

#include "support/poll_readable.hpp"

namespace vistrel::testing {

struct UdpReply {
    std::string text;
    boost::asio::ip::udp::endpoint sender;
};

class UdpAsker {
public:
    explicit UdpAsker(const std::string& local_address = "127.0.0.1") {
        namespace ip = boost::asio::ip;
        _socket.open(ip::udp::v4());
        _socket.set_option(boost::asio::socket_base::broadcast(true));
        _socket.bind(ip::udp::endpoint(ip::make_address_v4(local_address), 0));
    }
    void ask(const std::string& payload, const std::string& address, unsigned short port) {
        _socket.send_to(boost::asio::buffer(payload),
                        boost::asio::ip::udp::endpoint(boost::asio::ip::make_address_v4(address), port));
    }
    std::optional<UdpReply> receive(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        if (!vistrel::testing::poll_readable(_socket.native_handle(), limit)) return std::nullopt;
        char buffer[4096];
        UdpReply reply;
        const std::size_t size = _socket.receive_from(boost::asio::buffer(buffer), reply.sender);
        reply.text.assign(buffer, size);
        return reply;
    }

private:
    boost::asio::io_context _io;
    boost::asio::ip::udp::socket _socket{_io};
};

}  // namespace vistrel::testing
