#include "app/process_start.hpp"

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "core/log.hpp"
#include "core/errors.hpp"
#include "core/paths.hpp"
#include "platform/system.hpp"
#include "platform/uninheritable.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

fs::path fallback_name(const char* prefix) {
    return temp_dir() / (std::string(prefix) + std::to_string(platform::process_id()) + ".log");
}

std::FILE* open_crash_log(const fs::path& primary, fs::path& opened) {
    errno = 0;
    opened = primary;
    std::FILE* file = open_uninheritable_file(primary, "ab");
    if (!file && (errno == EACCES || errno == EPERM)) {
        opened = fallback_name("vistrel-native-crash-");
        file = open_uninheritable_file(opened, "ab");
    }
    if (!file) throw OsError::from_errno("Unable to open " + path_to_utf8(opened));
    return file;
}

}  // namespace

ProcessFiles start_process() {
    ProcessFiles files;
    const fs::path data = app_data_dir();
    auto logger = std::make_unique<log::Logger>(data / "receiver.log", 2, fallback_name("vistrel-receiver-"), 1);
    files.log_path = logger->path();
    log::install(std::move(logger));
    log::install_os_thread_naming({platform::set_os_thread_name, platform::current_thread_label});
    log::set_thread_name("MainThread");
    files.crash_log = open_crash_log(data / "native-crash.log", files.crash_log_path);
    platform::install_crash_handler(files.crash_log);
    return files;
}

}  // namespace vistrel
