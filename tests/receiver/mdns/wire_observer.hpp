// A plain mDNS socket for the namespace tests: hears the group on one interface, decodes what it
// hears with our codec, and can send a crafted message to the group from port 5353.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>

#include "receiver/mdns/dns_message.hpp"

namespace vistrel::testing {

// The constructor starts a thread that collects decoded messages until destruction. The test
// thread looks at them through wait_for() or heard().
class WireObserver {
public:
    struct Heard {
        mdns::DnsMessage message;
        boost::asio::ip::udp::endpoint sender;
    };

    explicit WireObserver(const std::string& interface_address) {
        namespace ip = boost::asio::ip;
        const auto interface = ip::make_address_v4(interface_address);
        _socket.open(ip::udp::v4());
        // Must come before bind(), because another socket in the namespace may already hold port
        // 5353.
        _socket.set_option(ip::udp::socket::reuse_address(true));
        // Only the group on `interface`, not every membership of the namespace.
        const int off = 0;
        ::setsockopt(_socket.native_handle(), IPPROTO_IP, IP_MULTICAST_ALL, &off, sizeof off);
        _socket.bind(ip::udp::endpoint(ip::address_v4::any(), 5353));
        _socket.set_option(ip::multicast::join_group(_group.address().to_v4(), interface));
        _socket.set_option(ip::multicast::outbound_interface(interface));
        // mDNS messages are sent with an IP TTL of 255.
        _socket.set_option(ip::multicast::hops(255));
        // Started last: the thread uses the finished socket and members declared after _reader.
        _reader = std::thread([this] { _read(); });
    }
    ~WireObserver() {
        {
            std::lock_guard lock(_lock);
            // Set before the shutdown, so the woken reader finds it and returns instead of looping
            // on a dead socket.
            _stopping = true;
        }
        // On Linux, shutdown of an unconnected UDP socket reports an error although it wakes the
        // reader.
        boost::system::error_code ignored;
        _socket.shutdown(boost::asio::ip::udp::socket::shutdown_both, ignored);  // wakes the read
        _reader.join();
    }

    // The test runs with the lock held, so it must not call heard(), which would deadlock.
    // Messages heard before the call count too.
    bool wait_for(const std::function<bool(const std::vector<Heard>&)>& test, std::chrono::milliseconds timeout) {
        std::unique_lock lock(_lock);
        return _changed.wait_for(lock, timeout, [&] { return test(_heard); });
    }
    std::vector<Heard> heard() const {
        std::lock_guard lock(_lock);
        return _heard;
    }
    void send(const mdns::DnsMessage& message) {
        const auto bytes = mdns::encode_message(message);
        _socket.send_to(boost::asio::buffer(bytes), _group);
    }

private:
    void _read() {
        std::vector<std::uint8_t> buffer(9216);
        for (;;) {
            boost::asio::ip::udp::endpoint sender;
            boost::system::error_code error;
            const std::size_t size = _socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
            // Taken only after the blocking read, so waiting for a datagram never holds up the
            // test thread.
            std::lock_guard lock(_lock);
            // Checked before the error, since the shutdown itself wakes the read with an error or
            // zero bytes.
            if (_stopping) return;
            if (error || size == 0) continue;
            try {
                // A datagram that does not decode throws here and is dropped without waking a
                // waiter.
                _heard.push_back({mdns::decode_message(std::span(buffer.data(), size)), sender});
                _changed.notify_all();
            } catch (const mdns::DnsError&) {
            }
        }
    }

    // Never run, as the socket makes only blocking calls. It has to be declared before the socket
    // that is built on it.
    boost::asio::io_context _io;
    boost::asio::ip::udp::socket _socket{_io};
    const boost::asio::ip::udp::endpoint _group{boost::asio::ip::make_address_v4("224.0.0.251"), 5353};
    std::thread _reader;
    mutable std::mutex _lock;  // guards _heard and _stopping
    std::condition_variable _changed;
    std::vector<Heard> _heard;
    bool _stopping = false;
};

}  // namespace vistrel::testing
