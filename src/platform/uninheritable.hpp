// Sockets no child process inherits (files: open_uninheritable_file in core/paths.hpp). Every
// socket of the program is made uninheritable in the same call that creates it: marking it afterwards would leave a moment in
// which a process started by another thread (the web view's helpers, the AirPlay server, a tool)
// takes a copy, keeping a port bound or a connection open after we closed ours.
// Windows has no accept4: an accepted socket is marked right after the accept, so a process
// started in between by a call that passes every inheritable handle could still take it (our
// own children get an explicit handle list, platform/process.hpp).
// Any thread; no locks. Declared here for every system; each system's file implements it.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdio>

#include "platform/socket_wait.hpp"

namespace vistrel::platform {


// Opens the closed `acceptor` / `socket` for `protocol`. Throws boost::system::system_error.
void open_uninheritable(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol);
void open_uninheritable(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol);
// The same, reporting the failure in `error`.
void open_uninheritable(boost::asio::ip::udp::socket& socket, const boost::asio::ip::udp& protocol,
                        boost::system::error_code& error);

// Accepts one waiting connection into the closed `peer`. `error` as Asio's accept reports it:
// would_block when none waits on a non-blocking acceptor, no_descriptors when out of descriptors.
void accept_uninheritable(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& peer,
                          boost::system::error_code& error);

// True when `socket` is open and would not pass to a child (tests).
bool is_uninheritable(NativeSocket socket);
// The same for an open C file (tests).
bool is_uninheritable_file(std::FILE* file);

}  // namespace vistrel::platform
