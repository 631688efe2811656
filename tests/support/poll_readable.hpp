// One poll of a socket for reading, for test helpers that wait on blocking sockets of their own.
#pragma once

#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace vistrel::testing {

// True when `socket` is readable (or has an error to collect) within `limit`.
template <class Native>
bool poll_readable(Native socket, std::chrono::milliseconds limit) {
#ifdef _WIN32
    WSAPOLLFD entry{static_cast<SOCKET>(socket), POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, static_cast<INT>(limit.count())) > 0;
#else
    pollfd entry{socket, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
#endif
}

}  // namespace vistrel::testing
