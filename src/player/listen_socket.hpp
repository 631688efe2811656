// Opening the loopback listening socket of the hub and the HTTP server. Any thread; no locks.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/exclusive_port.hpp"
#include "platform/uninheritable.hpp"

namespace vistrel {

// Binds `acceptor` to 127.0.0.1:`port` and listens; throws boost::system::system_error.
inline void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, unsigned short port) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    platform::open_uninheritable(acceptor, endpoint.protocol());
    platform::make_port_exclusive(acceptor);
    acceptor.bind(endpoint);
    acceptor.listen();
    // Accepted after a readiness wait; a connection gone meanwhile must not block the accept.
    acceptor.non_blocking(true);
}

}  // namespace vistrel
