// SenderConnection: one accepted TCP connection from an Android sender.
//
// Owned by its "VistrelClient-" thread, which alone reads and closes it. Other threads may write
// whole lines (the caller serialises writes with the receiver's control_lock) and call
// shutdown_both() to end the connection; that wakes a blocked read or write at once.
// Reads and writes take an optional time-out (none: wait for ever).
// Lock: _close_lock, a leaf, held only to close or shut down, so that a shut-down never reaches a
// descriptor number the system has given to something else after the close.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace vistrel {

// A socket operation that waited longer than its time-out.
class SocketTimeout : public std::runtime_error {
public:
    SocketTimeout() : std::runtime_error("timed out") {}
};

class SenderConnection {
public:
    explicit SenderConnection(boost::asio::ip::tcp::socket socket);
    SenderConnection(const SenderConnection&) = delete;
    SenderConnection& operator=(const SenderConnection&) = delete;

    // The time-out of every later read and write; empty for none.
    void set_timeout(std::optional<std::chrono::milliseconds> timeout) { _timeout_ms = timeout ? timeout->count() : -1; }
    void set_no_delay();
    // Some bytes, or 0 when the peer closed its side. Throws SocketTimeout or OsError.
    std::size_t read_some(std::span<std::uint8_t> buffer);
    // All of `bytes`. Throws SocketTimeout or OsError.
    void write_all(std::string_view bytes);
    // Owner thread, while it reads nothing (the deciding phase): true once the peer has closed its
    // side or the connection failed. Bytes the peer sent early stay unread.
    bool peer_gone();
    // Any thread: ends the connection in both directions; errors ignored.
    void shutdown_both();
    // Owner thread only; errors ignored.
    void close();
    const std::string& address() const { return _address; }

private:
    std::optional<std::chrono::milliseconds> _timeout() const;

    boost::asio::ip::tcp::socket _socket;
    const boost::asio::ip::tcp::socket::native_handle_type _native;
    std::string _address;
    std::atomic<long long> _timeout_ms{-1};
    std::mutex _close_lock;  // guards _closed and the close itself
    bool _closed = false;
};

}  // namespace vistrel
