#include "core/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace vistrel {

std::string env_value(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

void create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw OsError(ec, "Unable to create folder " + folder.string());
}

fs::path app_data_dir() {
    fs::path root;
    if (const std::string local = env_value("LOCALAPPDATA"); !local.empty()) {
        root = local;
    } else {
#ifdef _WIN32
        root = env_value("USERPROFILE");
#else
        if (const std::string xdg = env_value("XDG_DATA_HOME"); !xdg.empty()) {
            root = xdg;
        } else {
            const std::string home = env_value("HOME");
            root = fs::path(home.empty() ? "." : home) / ".local" / "share";
        }
#endif
    }
    const fs::path folder = root / "Vistrel";
    create_folder(folder);
    return folder;
}

fs::path shared_data_dir() {
    if (const std::string program_data = env_value("ProgramData"); !program_data.empty())
        return fs::path(program_data) / "Vistrel";
    return app_data_dir();
}

fs::path temp_dir() {
    if (const std::string temp = env_value("TEMP"); !temp.empty()) return temp;
    return app_data_dir();
}

std::FILE* open_uninheritable_file(const fs::path& path, const char* mode) {
#ifdef _WIN32
    // msvcrt's fopen ignores "x", so the flags are spelled out; _O_NOINHERIT keeps the handle
    // from children.
    const std::string_view text(mode);
    const bool update = text.find('+') != std::string_view::npos;
    int flags = _O_BINARY | _O_NOINHERIT | (update ? _O_RDWR : 0);
    if (text.starts_with('a')) flags |= _O_CREAT | _O_APPEND | (update ? 0 : _O_WRONLY);
    else if (text.starts_with('w')) flags |= _O_CREAT | _O_TRUNC | (update ? 0 : _O_WRONLY);
    else if (!update) flags |= _O_RDONLY;
    if (text.find('x') != std::string_view::npos) flags |= _O_EXCL;
    const int descriptor = ::_wopen(path.c_str(), flags, _S_IREAD | _S_IWRITE);
    if (descriptor < 0) return nullptr;
    std::wstring wide_mode;
    for (const char letter : text)
        if (letter != 'x') wide_mode += static_cast<wchar_t>(letter);
    std::FILE* file = ::_wfdopen(descriptor, wide_mode.c_str());
    if (!file) ::_close(descriptor);
    return file;
#else
    // "e": glibc opens the descriptor with O_CLOEXEC.
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
#endif
}

void write_file_atomically(const fs::path& target, std::string_view bytes) {
    if (target.has_parent_path()) create_folder(target.parent_path());
    fs::path temporary = target;
    temporary += ".tmp";
    {
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(open_uninheritable_file(temporary, "wb"), &std::fclose);
        if (!out) throw OsError::from_errno("Unable to open " + temporary.string());
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
        if (!written || std::fflush(out.get()) != 0) throw OsError::from_errno("Unable to write " + temporary.string());
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) throw OsError(ec, "Unable to replace " + target.string());
}

std::optional<std::string> read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return buffer.str();
}

}  // namespace vistrel
