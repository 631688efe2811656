// The inherit flag itself: a socket Asio opens on its own passes to children, ours do not.
#include "platform/uninheritable.hpp"

#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace vistrel;

namespace {

bool inherit_flag(SOCKET socket) {
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags)) << ::GetLastError();
    return (flags & HANDLE_FLAG_INHERIT) != 0;
}

}  // namespace

TEST(Win32Uninheritable, OnlyOurSocketsLackTheInheritFlag) {
    asio::io_context io;
    tcp::acceptor plain(io, tcp::v4());
    EXPECT_TRUE(inherit_flag(plain.native_handle())) << "Windows' default, which the check must see";
    EXPECT_FALSE(platform::is_uninheritable(plain.native_handle()));

    tcp::acceptor acceptor(io);
    platform::open_uninheritable(acceptor, tcp::v4());
    EXPECT_FALSE(inherit_flag(acceptor.native_handle()));
    udp::socket datagrams(io);
    platform::open_uninheritable(datagrams, udp::v4());
    EXPECT_FALSE(inherit_flag(datagrams.native_handle()));
}

TEST(Win32Uninheritable, AcceptedSocketIsUninheritableAndBlocking) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    platform::open_uninheritable(acceptor, tcp::v4());
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    acceptor.non_blocking(true);
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket peer(io);
    boost::system::error_code error;
    for (int attempt = 0; attempt < 100 && !peer.is_open(); ++attempt) {
        platform::accept_uninheritable(acceptor, peer, error);
        if (error == asio::error::would_block) ::Sleep(20);
    }
    ASSERT_TRUE(peer.is_open()) << error.message();
    EXPECT_FALSE(inherit_flag(peer.native_handle()));
    // Blocking: with nothing sent, a read waits out its time-out instead of failing at once.
    const DWORD timeout_ms = 100;
    ASSERT_EQ(::setsockopt(static_cast<SOCKET>(peer.native_handle()), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms),
                           sizeof timeout_ms), 0);
    char byte = 0;
    EXPECT_EQ(::recv(static_cast<SOCKET>(peer.native_handle()), &byte, 1, 0), SOCKET_ERROR);
    EXPECT_EQ(::WSAGetLastError(), WSAETIMEDOUT);
    asio::write(client, asio::buffer("x", 1));
    EXPECT_EQ(::recv(static_cast<SOCKET>(peer.native_handle()), &byte, 1, 0), 1);
    EXPECT_EQ(byte, 'x');
}
