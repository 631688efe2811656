#include "platform/exclusive_port.hpp"

namespace vistrel::platform {

void make_port_exclusive(boost::asio::ip::tcp::acceptor& acceptor) {
    acceptor.set_option(boost::asio::socket_base::reuse_address(true));
}

void make_port_exclusive(boost::asio::ip::udp::socket&) {}

}  // namespace vistrel::platform
