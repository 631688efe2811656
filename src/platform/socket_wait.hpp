// Waiting on a socket with a time-out, and shutting it down from any thread. Sockets here are
// Boost.Asio sockets in non-blocking mode; these calls give their synchronous use a deadline.
// Any thread; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace vistrel::platform {

// What the native handle of any Asio socket (TCP or UDP) converts to: Winsock's SOCKET, or a
// descriptor.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// True when the socket became readable (data, end of stream or an error to collect) within
// `timeout`; no time-out waits for ever.
bool wait_readable(NativeSocket socket, std::optional<std::chrono::milliseconds> timeout);
// The same for writing.
bool wait_writable(NativeSocket socket, std::optional<std::chrono::milliseconds> timeout);
// Both directions; wakes a thread blocked on the socket. Errors are ignored.
void shutdown_both(NativeSocket socket);

}  // namespace vistrel::platform
