// Descriptors made uninheritable in the call that creates them: sockets opened and accepted,
// files opened, each checked for close-on-exec.
#include "platform/uninheritable.hpp"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <filesystem>

#include "core/paths.hpp"
#include "support/temp_dir.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace vistrel;

TEST(Uninheritable, SocketsOpenedAndAcceptedAreCloseOnExec) {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    platform::open_uninheritable(acceptor, tcp::v4());
    acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0});
    acceptor.listen();
    acceptor.non_blocking(true);
    EXPECT_TRUE(platform::is_uninheritable(acceptor.native_handle()));

    tcp::socket peer(io);
    boost::system::error_code error;
    platform::accept_uninheritable(acceptor, peer, error);
    EXPECT_EQ(error, asio::error::would_block) << "nothing waits yet";
    EXPECT_FALSE(peer.is_open());

    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    platform::accept_uninheritable(acceptor, peer, error);
    ASSERT_FALSE(error) << error.message();
    EXPECT_TRUE(platform::is_uninheritable(peer.native_handle()));
    EXPECT_EQ(peer.remote_endpoint().port(), client.local_endpoint().port());

    udp::socket datagrams(io);
    platform::open_uninheritable(datagrams, udp::v4());
    EXPECT_TRUE(platform::is_uninheritable(datagrams.native_handle()));
}

TEST(Uninheritable, FilesInEveryModeAreCloseOnExec) {
    vistrel::testing::TempDir dir;
    for (const char* mode : {"ab", "wb", "wx"}) {
        const auto path = dir / (std::string("file-") + mode[0] + mode[1]);
        std::FILE* file = open_uninheritable_file(path, mode);
        ASSERT_NE(file, nullptr) << mode;
        EXPECT_TRUE(platform::is_uninheritable_file(file)) << mode;
        EXPECT_GE(std::fputs("x", file), 0) << mode;
        std::fclose(file);
    }
    EXPECT_EQ(open_uninheritable_file(dir / "file-wx", "wx"), nullptr) << "create-new keeps its meaning";
}
