#include "platform/secure_random.hpp"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <system_error>

#include "core/errors.hpp"

namespace vistrel::platform {

std::string secure_random_bytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // BCryptGenRandom takes a ULONG count; larger requests go in pieces.
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(count - filled, 1u << 30));
        const NTSTATUS status = BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data() + filled), piece,
                                                BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (status < 0) {
            throw OsError(std::error_code(static_cast<int>(status), std::system_category()),
                          "Unable to read the secure random source");
        }
        filled += piece;
    }
    return bytes;
}

}  // namespace vistrel::platform
