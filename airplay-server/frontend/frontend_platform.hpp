// What differs between Linux and Windows for the front end: the arguments as UTF-8, the
// hardware address and host name it announces, the socket library, line output, and the
// requests to stop (SIGINT, SIGTERM and SIGHUP; on Windows the console control events and the
// end of the parent process).
// main calls everything on the main thread. The stop request is set by a signal handler, or on
// Windows by the control-handler thread or the parent watcher thread, and read by the main loop:
// an atomic flag, no lock. On Windows a control handler waits (bounded) for confirm_stopped().
#pragma once

#include <string>
#include <vector>

namespace frontend {

// The arguments after the program's name, as UTF-8 (on Windows from the wide command line).
std::vector<std::string> utf8_arguments(int argc, char** argv);
// The hardware address of the first network interface that has one, as "xx:xx:xx:xx:xx:xx";
// empty when there is none.
std::string system_hardware_address();
// The computer's name without a ".local" suffix.
std::string host_name();
// The socket library (WSAStartup on Windows; nothing elsewhere). False when it failed.
bool start_sockets();
// The text of the calling thread's last socket error (errno; WSAGetLastError on Windows, in UTF-8
// from Windows' UTF-16 text), with its number. Call it straight after the failure.
std::string last_socket_error_text();
void stop_sockets();
// Standard output goes out line by line, as UTF-8 (the receiver reads it through a pipe).
void prepare_output();
// Installs the handlers that set the stop request.
void watch_stop_requests();
bool stop_requested();
// The server has ended cleanly: a Windows console handler waiting for it may return.
void confirm_stopped();

}  // namespace frontend
