// Process start: the app data folder, the log (or its fall-back), the crash log (or its
// fall-back) and the crash handler, in that order. Main thread, before anything else.
#pragma once

#include <cstdio>
#include <filesystem>

namespace vistrel {

struct ProcessFiles {
    std::filesystem::path log_path;
    std::filesystem::path crash_log_path;
    std::FILE* crash_log = nullptr;  // open until the process ends
};

// Throws OsError when the folder, a log file or a fall-back cannot be opened.
ProcessFiles start_process();

}  // namespace vistrel
