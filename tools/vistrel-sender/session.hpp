// One run of the sender simulator: find the receiver, send the hello, print the reply, stream.
//
// Threads: the caller's thread (run_sender) finds, connects, shakes hands and streams packets; a
// control thread reads CONTROL lines and answers pings with PONG packets. `Session::_send_lock`
// serialises every write on the connection (packets of both threads stay whole). The streaming
// thread owns the socket and alone closes it; it ends the control thread by shutting the socket
// down in both directions.
#pragma once

#include "options.hpp"

namespace vistrel::sender {

// Returns the process's exit status (EXIT_*). Prints its progress on standard output.
int run_sender(const SenderOptions& options);

}  // namespace vistrel::sender
