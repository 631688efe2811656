#include "core/errors.hpp"

#include <cerrno>

namespace vistrel {

OsError OsError::from_errno(const std::string& what) {
    return OsError(std::error_code(errno, std::generic_category()), what);
}

}  // namespace vistrel
