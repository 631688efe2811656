// Socket waits over loopback TCP: a time-out without data, readiness once data comes, and a
// shutdown from another thread waking a blocked wait.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "platform/socket_wait.hpp"

using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

namespace vistrel::platform {
namespace {

// Only to avoid a hung test; no test depends on how quickly anything happens.
constexpr auto HANG_GUARD = 60s;

struct ConnectedPair {
    asio::io_context io;
    tcp::socket client{io};
    tcp::socket server{io};
    ConnectedPair() {
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
        client.non_blocking(true);
        server.non_blocking(true);
    }
};

TEST(SocketWait, TimesOutWithoutDataAndWakesWhenDataComes) {
    ConnectedPair pair;
    EXPECT_FALSE(wait_readable(pair.server.native_handle(), 100ms));
    EXPECT_TRUE(wait_writable(pair.client.native_handle(), HANG_GUARD));
    asio::write(pair.client, asio::buffer("x", 1));
    EXPECT_TRUE(wait_readable(pair.server.native_handle(), HANG_GUARD));
}

TEST(SocketWait, ShutdownWakesABlockedWait) {
    ConnectedPair pair;
    auto waiter = std::async(std::launch::async, [&] { return wait_readable(pair.server.native_handle(), std::nullopt); });
    EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
    shutdown_both(pair.server.native_handle());
    ASSERT_EQ(waiter.wait_for(HANG_GUARD), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

}  // namespace
}  // namespace vistrel::platform
