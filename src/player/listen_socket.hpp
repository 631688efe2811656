// Opening the loopback listening socket of the hub and the HTTP server. Any thread; no locks.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "platform/uninheritable.hpp"

namespace vistrel {

// Binds `acceptor` to 127.0.0.1:`port` and listens; throws boost::system::system_error.
inline void listen_on_loopback(boost::asio::ip::tcp::acceptor& acceptor, unsigned short port) {
    const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port);
    platform::open_uninheritable(acceptor, endpoint.protocol());
#ifndef _WIN32
    // Connections this side closed linger in TIME_WAIT after a restart; without this the port
    // could not be bound again for a minute. (A live listener still keeps the port: Linux needs
    // SO_REUSEPORT for that. Windows is left alone: there the option lets others take the port.)
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
#endif
    acceptor.bind(endpoint);
    acceptor.listen();
    // Accepted after a readiness wait; a connection gone meanwhile must not block the accept.
    acceptor.non_blocking(true);
}

}  // namespace vistrel
