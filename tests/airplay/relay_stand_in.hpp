// The server's end of the AirPlay video relay, for tests: the relay's framing and a loopback
// connection that speaks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/poll.hpp"

namespace vistrel::testing {

inline std::vector<std::uint8_t> relay_message(std::uint8_t type, std::uint64_t pts, const std::string& payload,
                                               std::optional<std::uint32_t> stated_length = std::nullopt) {
    const std::uint32_t length = stated_length.value_or(static_cast<std::uint32_t>(9 + payload.size()));
    std::vector<std::uint8_t> out;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.push_back(type);
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(pts >> shift));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// The page's frame message for the same frame: type, big-endian pts, payload.
inline std::string page_frame(std::uint8_t type, std::uint64_t pts, const std::string& payload) {
    const auto message = relay_message(type, pts, payload);
    return std::string(message.begin() + 4, message.end());
}

// A server's end of the relay connection.
class StandInServer {
    using tcp = boost::asio::ip::tcp;
public:
    explicit StandInServer(unsigned short port) {
        _socket.connect(tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
    }
    void send(const std::string& text) { boost::asio::write(_socket, boost::asio::buffer(text)); }
    void send(const std::vector<std::uint8_t>& bytes) { boost::asio::write(_socket, boost::asio::buffer(bytes)); }
    // True once the relay has closed the connection (a read gives end of stream or an error).
    bool closed_by_relay() {
        _socket.non_blocking(true);
        return poll_until([this] {
            std::uint8_t byte;
            boost::system::error_code ec;
            _socket.read_some(boost::asio::buffer(&byte, 1), ec);
            return ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again;
        });
    }

private:
    boost::asio::io_context _io;
    tcp::socket _socket{_io};
};

}  // namespace vistrel::testing
