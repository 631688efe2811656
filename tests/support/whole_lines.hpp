// Lines of a file that another process may still be appending to.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/file_bytes.hpp"

namespace vistrel::testing {

// Only lines already ended by LF: a writer caught in the middle of a line has not finished it, so
// its last part is left for the next read. Empty lines are skipped; a CR before the LF is kept.
inline std::vector<std::string> whole_lines(const std::filesystem::path& path) {
    const std::string text = read_bytes(path);
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
        if (end > start) lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

}  // namespace vistrel::testing
