// WSAPoll in slices. A shutdown from another thread does not wake WSAPoll on this side (Wine, at
// least, reports nothing), so between slices the socket itself is asked whether it was shut
// down; sockets here are non-blocking, so asking never blocks.
#include "platform/socket_wait.hpp"

#include <winsock2.h>

#include <algorithm>

namespace vistrel::platform {
namespace {

constexpr std::chrono::milliseconds SLICE{50};

enum class Direction { Read, Write };

// True when the socket has something to report: data, end of stream, or an error such as
// WSAESHUTDOWN that the next call will collect.
bool has_news(NativeSocket socket, Direction direction) {
    char byte = 0;
    const int result = direction == Direction::Read ? ::recv(socket, &byte, 1, MSG_PEEK) : ::send(socket, &byte, 0, 0);
    if (result >= 0) return direction == Direction::Read;  // a zero-byte send says nothing
    return ::WSAGetLastError() != WSAEWOULDBLOCK;
}

bool wait_for(NativeSocket socket, Direction direction, std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    const SHORT events = direction == Direction::Read ? POLLRDNORM : POLLWRNORM;
    for (;;) {
        auto wait = SLICE;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), SLICE);
        }
        WSAPOLLFD entry{socket, events, 0};
        const int ready = ::WSAPoll(&entry, 1, static_cast<INT>(wait.count()));
        if (ready != 0) return true;  // ready, or an error for the next socket call to report
        if (has_news(socket, direction)) return true;
        if (timeout && std::chrono::steady_clock::now() >= deadline) return false;
    }
}

}  // namespace

bool wait_readable(NativeSocket socket, std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(socket, Direction::Read, timeout);
}

bool wait_writable(NativeSocket socket, std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(socket, Direction::Write, timeout);
}

void shutdown_both(NativeSocket socket) { ::shutdown(socket, SD_BOTH); }

}  // namespace vistrel::platform
