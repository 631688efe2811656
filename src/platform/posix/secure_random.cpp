#include "platform/secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

#include "core/errors.hpp"

namespace vistrel::platform {

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw OsError::from_errno("Unable to read the secure random source");
        }
        filled += static_cast<std::size_t>(got);
    }
    return bytes;
}

}  // namespace vistrel::platform
