#include "receiver/sender_connection.hpp"

#include <boost/asio/error.hpp>

#include "core/errors.hpp"
#include "platform/socket_wait.hpp"

namespace vistrel {
namespace {

std::string remote_address(const boost::asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    const auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

bool would_block(const boost::system::error_code& ec) {
    return ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
}

}  // namespace

SenderConnection::SenderConnection(boost::asio::ip::tcp::socket socket)
    : _socket(std::move(socket)), _native(_socket.native_handle()), _address(remote_address(_socket)) {
    // Non-blocking underneath, so that every wait can carry a deadline.
    _socket.non_blocking(true);
}

std::optional<std::chrono::milliseconds> SenderConnection::_timeout() const {
    const long long ms = _timeout_ms.load();
    if (ms < 0) return std::nullopt;
    return std::chrono::milliseconds(ms);
}

void SenderConnection::set_no_delay() {
    boost::system::error_code ignored;
    _socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

std::size_t SenderConnection::read_some(std::span<std::uint8_t> buffer) {
    for (;;) {
        boost::system::error_code ec;
        const std::size_t got = _socket.read_some(boost::asio::buffer(buffer.data(), buffer.size()), ec);
        if (!ec) return got;
        // After our own shutdown Windows reports "shut down" where Linux reads the end of the stream.
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset ||
            ec == boost::asio::error::shut_down) {
            return 0;
        }
        if (!would_block(ec)) throw OsError(ec, "receive failed");
        if (!platform::wait_readable(_native, _timeout())) throw SocketTimeout();
    }
}

void SenderConnection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        const std::size_t sent = _socket.write_some(boost::asio::buffer(bytes.data(), bytes.size()), ec);
        if (!ec) {
            bytes.remove_prefix(sent);
            continue;
        }
        if (!would_block(ec)) throw OsError(ec, "send failed");
        if (!platform::wait_writable(_native, _timeout())) throw SocketTimeout();
    }
}

bool SenderConnection::peer_gone() {
    if (!platform::wait_readable(_native, std::chrono::milliseconds(0))) return false;
    std::uint8_t byte = 0;
    boost::system::error_code ec;
    const std::size_t got = _socket.receive(boost::asio::buffer(&byte, 1), boost::asio::socket_base::message_peek, ec);
    if (!ec) return got == 0;
    return !would_block(ec);
}

void SenderConnection::shutdown_both() {
    std::lock_guard guard(_close_lock);
    if (!_closed) platform::shutdown_both(_native);
}

void SenderConnection::close() {
    std::lock_guard guard(_close_lock);
    _closed = true;
    boost::system::error_code ignored;
    _socket.close(ignored);
}

}  // namespace vistrel
