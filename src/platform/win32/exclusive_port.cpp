#include "platform/exclusive_port.hpp"

#include <winsock2.h>

#include <cstddef>

namespace vistrel::platform {
namespace {

// SO_EXCLUSIVEADDRUSE in Asio's SettableSocketOption form (Asio names no such option).
class ExclusiveAddressUse {
public:
    template <typename Protocol> int level(const Protocol&) const { return SOL_SOCKET; }
    template <typename Protocol> int name(const Protocol&) const { return SO_EXCLUSIVEADDRUSE; }
    template <typename Protocol> const int* data(const Protocol&) const { return &_on; }
    template <typename Protocol> std::size_t size(const Protocol&) const { return sizeof _on; }

private:
    int _on = 1;
};

}  // namespace

void make_port_exclusive(boost::asio::ip::tcp::acceptor& acceptor) { acceptor.set_option(ExclusiveAddressUse()); }

void make_port_exclusive(boost::asio::ip::udp::socket& socket) { socket.set_option(ExclusiveAddressUse()); }

}  // namespace vistrel::platform
