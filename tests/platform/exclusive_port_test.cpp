// A port the program holds cannot be bound by another process, as another account's process
// would try: with SO_REUSEADDR, which on Windows otherwise takes the port over. The other process
// is this test program again, started for the child case alone.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>

#include "core/paths.hpp"
#include "platform/exclusive_port.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "platform/uninheritable.hpp"

namespace vistrel {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;

// Set only for the child run.
constexpr const char* HELD_PORT = "VISTREL_HELD_PORT";
constexpr const char* HELD_PROTOCOL = "VISTREL_HELD_PROTOCOL";

const asio::ip::address_v4 LOOPBACK = asio::ip::make_address_v4("127.0.0.1");

// The child: binds the held port with address reuse; passes only when the bind is refused.
TEST(ExclusivePortChild, BindingTheHeldPortWithAddressReuseIsRefused) {
    const std::string port_text = env_value(HELD_PORT);
    if (port_text.empty()) GTEST_SKIP() << "run by ExclusivePortTest in a process of its own";
    const auto port = static_cast<unsigned short>(std::stoi(port_text));
    asio::io_context io;
    boost::system::error_code error;
    if (env_value(HELD_PROTOCOL) == "tcp") {
        tcp::acceptor acceptor(io, tcp::v4());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(tcp::endpoint(LOOPBACK, port), error);
        if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    } else {
        udp::socket socket(io, udp::v4());
        socket.set_option(asio::socket_base::reuse_address(true));
        socket.bind(udp::endpoint(LOOPBACK, port), error);
    }
    EXPECT_TRUE(error) << "a second process bound port " << port;
}

// Runs the child case against `port`, which must find its bind refused.
void expect_child_refused(const char* protocol, unsigned short port) {
    platform::ProcessOptions options;
    options.extra_environment = {{HELD_PORT, std::to_string(port)}, {HELD_PROTOCOL, protocol}};
    options.merge_error_output = true;
    const platform::ToolResult child = platform::run_tool(
        platform::executable_path(), {"--gtest_filter=ExclusivePortChild.*"}, options, std::chrono::seconds(60));
    EXPECT_EQ(child.exit_code, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

#ifdef _WIN32
template <typename Socket>
bool exclusive_address_use(Socket& socket) {
    int value = 0;
    int size = sizeof value;
    ::getsockopt(socket.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&value), &size);
    return value != 0;
}
#endif

// Opens `socket` as the program opens its own and binds it to an ephemeral loopback port.
template <typename Socket, typename Protocol>
unsigned short hold(Socket& socket, const Protocol& protocol) {
    platform::open_uninheritable(socket, protocol);
    platform::make_port_exclusive(socket);
    socket.bind(typename Protocol::endpoint(LOOPBACK, 0));
#ifdef _WIN32
    EXPECT_TRUE(exclusive_address_use(socket));
#endif
    return socket.local_endpoint().port();
}

TEST(ExclusivePortTest, AHeldPortCannotBeBoundByAnotherProcess) {
    asio::io_context io;
    tcp::acceptor listener(io);
    const unsigned short tcp_port = hold(listener, tcp::v4());
    listener.listen();
    udp::socket datagrams(io);
    const unsigned short udp_port = hold(datagrams, udp::v4());

    expect_child_refused("tcp", tcp_port);
    expect_child_refused("udp", udp_port);
}

}  // namespace
}  // namespace vistrel
