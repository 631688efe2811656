// Sockets made with WSA_FLAG_NO_HANDLE_INHERIT (overlapped, as Asio's own are, so the I/O
// completion port it binds them to works); accepted ones are marked at once and made blocking,
// as accept4 gives them on Linux (Windows copies the listener's non-blocking mode).
#include "platform/uninheritable.hpp"

#include <winsock2.h>
#include <windows.h>

#include <io.h>

namespace vistrel::platform {
namespace {

boost::system::error_code last_socket_error() { return {::WSAGetLastError(), boost::system::system_category()}; }

SOCKET new_socket(int family, int type, int protocol, boost::system::error_code& error) {
    const SOCKET socket = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) error = last_socket_error();
    return socket;
}

template <class Socket, class Protocol>
void open_as(Socket& socket, const Protocol& protocol, int type, boost::system::error_code& error) {
    error.clear();
    const SOCKET native = new_socket(protocol.family(), type, protocol.protocol(), error);
    if (native == INVALID_SOCKET) return;
    socket.assign(protocol, native, error);
    if (error) ::closesocket(native);
}

bool handle_is_uninheritable(HANDLE handle) {
    DWORD flags = 0;
    return handle != INVALID_HANDLE_VALUE && ::GetHandleInformation(handle, &flags) && (flags & HANDLE_FLAG_INHERIT) == 0;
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
    const SOCKET native = ::accept(acceptor.native_handle(), nullptr, nullptr);
    if (native == INVALID_SOCKET) {
        error = last_socket_error();
        return;
    }
    u_long blocking = 0;
    if (!::SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0)) {
        error = {static_cast<int>(::GetLastError()), boost::system::system_category()};
    } else if (::ioctlsocket(native, FIONBIO, &blocking) != 0) {
        error = last_socket_error();
    } else {
        boost::system::error_code ignored;
        peer.assign(acceptor.local_endpoint(ignored).protocol(), native, error);
    }
    if (error) ::closesocket(native);
}

bool is_uninheritable(NativeSocket socket) { return handle_is_uninheritable(reinterpret_cast<HANDLE>(socket)); }

bool is_uninheritable_file(std::FILE* file) {
    return handle_is_uninheritable(reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(file))));
}

}  // namespace vistrel::platform
