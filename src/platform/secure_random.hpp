// Bytes from the operating system's cryptographically secure source. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace vistrel::platform {

// Throws OsError when the source cannot be read.
std::string secure_random_bytes(std::size_t count);

}  // namespace vistrel::platform
