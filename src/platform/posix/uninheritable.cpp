#include "platform/uninheritable.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace vistrel::platform {
namespace {

boost::system::error_code last_error() { return {errno, boost::system::system_category()}; }

// A new descriptor of `family`/`type`, close-on-exec from the start; -1 with `error` set.
int new_socket(int family, int type, int protocol, boost::system::error_code& error) {
    const int descriptor = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (descriptor < 0) error = last_error();
    return descriptor;
}

template <class Socket, class Protocol>
void open_as(Socket& socket, const Protocol& protocol, int type, boost::system::error_code& error) {
    error.clear();
    const int descriptor = new_socket(protocol.family(), type, protocol.protocol(), error);
    if (descriptor < 0) return;
    socket.assign(protocol, descriptor, error);
    if (error) ::close(descriptor);
}

}  // namespace

void open_uninheritable(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol) {
    boost::system::error_code error;
    open_as(acceptor, protocol, SOCK_STREAM, error);
    if (error) throw boost::system::system_error(error, "open");
}

void open_uninheritable(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
                        boost::system::error_code& error) {
    open_as(socket, protocol, SOCK_DGRAM, error);
}

void open_uninheritable(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol) {
    boost::system::error_code error;
    open_uninheritable(socket, protocol, error);
    if (error) throw boost::system::system_error(error, "open");
}

void accept_uninheritable(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& peer,
                          boost::system::error_code& error) {
    error.clear();
    int descriptor;
    do {
        descriptor = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (descriptor < 0 && errno == EINTR);
    if (descriptor < 0) {
        error = last_error();
        return;
    }
    boost::system::error_code ignored;
    peer.assign(acceptor.local_endpoint(ignored).protocol(), descriptor, error);
    if (error) ::close(descriptor);
}

bool is_uninheritable(NativeSocket socket) {
    const int flags = ::fcntl(socket, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool is_uninheritable_file(std::FILE* file) { return is_uninheritable(::fileno(file)); }

}  // namespace vistrel::platform
