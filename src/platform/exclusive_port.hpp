// Ports that no other process can take while the program holds them: every account of a PC shares
// its addresses, loopback included. Called on an open socket before its bind, where each socket of
// the session, discovery, page server, hub and AirPlay relay is opened (mDNS shares its port, as
// that protocol needs, and does not use this). Any thread; no locks.
//
// Windows: SO_EXCLUSIVEADDRUSE. Without it a process of any account that sets SO_REUSEADDR binds
// the same port and takes its traffic; with it such a bind fails. (A restart may then find the
// port held for a while by connections of the previous run that are still closing.)
// Linux: a listener gets SO_REUSEADDR, so that a restart binds past connections left in TIME_WAIT;
// Linux never lets a second socket listen on a port held this way. A UDP socket gets nothing, as
// SO_REUSEADDR would let a second socket share its port there.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace vistrel::platform {

// Throw boost::system::system_error when the option cannot be set.
void make_port_exclusive(boost::asio::ip::tcp::acceptor& acceptor);
void make_port_exclusive(boost::asio::ip::udp::socket& socket);

}  // namespace vistrel::platform
