#include "platform/socket_wait.hpp"

#include <winsock2.h>

namespace vistrel::platform {
namespace {

bool wait_for(NativeSocket socket, SHORT events, std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout : std::chrono::steady_clock::time_point::max();
    for (;;) {
        INT wait_ms = -1;
        if (timeout) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            wait_ms = left.count() > 0 ? static_cast<INT>(left.count()) : 0;
        }
        WSAPOLLFD entry{socket, events, 0};
        const int ready = ::WSAPoll(&entry, 1, wait_ms);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (::WSAGetLastError() != WSAEINTR) return true;  // let the next socket call report the error
    }
}

}  // namespace

bool wait_readable(NativeSocket socket, std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(socket, POLLRDNORM, timeout);
}

bool wait_writable(NativeSocket socket, std::optional<std::chrono::milliseconds> timeout) {
    return wait_for(socket, POLLWRNORM, timeout);
}

void shutdown_both(NativeSocket socket) { ::shutdown(socket, SD_BOTH); }

}  // namespace vistrel::platform
