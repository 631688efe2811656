#include "receiver/udp_discovery_responder.hpp"

#include <array>
#include <random>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>

#include "core/log.hpp"
#include "platform/socket_wait.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace vistrel {

UdpDiscoveryResponder::UdpDiscoveryResponder(const Event& stop_event, ResponseFactory response_factory,
                                             std::string bind_address, unsigned short port)
    : _stop_event(stop_event),
      _response_factory(std::move(response_factory)),
      _bind_address(std::move(bind_address)),
      _port(port) {}

UdpDiscoveryResponder::~UdpDiscoveryResponder() = default;

void UdpDiscoveryResponder::serve() {
    if (!_open()) return;
    _answer_loop();
    _close();
}

void UdpDiscoveryResponder::shutdown() {
    std::lock_guard guard(_socket_lock);
    _shut_down = true;
    if (_socket && _socket->is_open()) platform::shutdown_both(_socket->native_handle());
}

bool UdpDiscoveryResponder::is_listening() const {
    std::lock_guard guard(_socket_lock);
    return _socket && _socket->is_open() && !_shut_down;
}

bool UdpDiscoveryResponder::_shutting_down() const {
    std::lock_guard guard(_socket_lock);
    return _shut_down;
}

bool UdpDiscoveryResponder::_open() {
    try {
        // A socket that fails to bind closes with this pointer; only a bound one becomes _socket.
        auto socket = std::make_unique<udp::socket>(_io);
        socket->open(udp::v4());
        socket->set_option(asio::socket_base::reuse_address(true));
        socket->set_option(asio::socket_base::broadcast(true));
        socket->bind(udp::endpoint(asio::ip::make_address_v4(_bind_address), _port));
        // Synchronous reads ignore SO_RCVTIMEO: the time-out comes from wait_readable.
        socket->non_blocking(true);
        _bound_port = socket->local_endpoint().port();
        std::lock_guard guard(_socket_lock);
        if (_shut_down) return false;
        _socket = std::move(socket);
    } catch (const std::exception&) {
        log::error_with_cause("UDP discovery failed");
        return false;
    }
    log::info("UDP discovery listening on %s", _bound_port.load());
    return true;
}

void UdpDiscoveryResponder::_answer_loop() {
    const auto native = _socket->native_handle();
    // One byte more than the limit tells an oversize datagram from one that fits exactly.
    std::array<std::uint8_t, DISCOVERY_DATAGRAM_LIMIT + 1> buffer{};
    std::mt19937 random{std::random_device{}()};
    std::uniform_real_distribution<double> delay_seconds(DISCOVERY_MIN_DELAY_SECONDS, DISCOVERY_MAX_DELAY_SECONDS);
    // The shut-down socket wakes the wait where the system allows it; else the time-out does.
    while (!_stop_event.is_set() && !_shutting_down()) {
        if (!platform::wait_readable(native, DISCOVERY_RECEIVE_TIMEOUT) || _shutting_down()) continue;
        udp::endpoint asker;
        boost::system::error_code error;
        const std::size_t size = _socket->receive_from(asio::buffer(buffer), asker, 0, error);
        // A failed receive concerns one datagram (nothing waiting, a refused earlier reply
        // reported back, one too long for the buffer); only the stop ends the loop.
        if (error || size > DISCOVERY_DATAGRAM_LIMIT) continue;
        if (!protocol::is_discovery_datagram(std::span<const std::uint8_t>(buffer.data(), size))) continue;
        std::string reply;
        try {
            reply = _response_factory() + "\n";
        } catch (const std::exception&) {
            log::debug("Unable to reply to UDP discovery from %s", asker.address().to_string());
            continue;
        }
        if (_stop_event.wait_for(std::chrono::duration<double>(delay_seconds(random)))) return;
        _socket->send_to(asio::buffer(reply), asker, 0, error);
        if (error) log::debug("Unable to reply to UDP discovery from %s", asker.address().to_string());
    }
}

void UdpDiscoveryResponder::_close() {
    std::lock_guard guard(_socket_lock);
    boost::system::error_code ignored;
    _socket->close(ignored);
}

}  // namespace vistrel
