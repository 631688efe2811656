#include "core/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#endif

#include "core/errors.hpp"

namespace fs = std::filesystem;

namespace vistrel {

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string path_to_utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

fs::path env_path(const char* name) {
#ifdef _WIN32
    const std::wstring wide_name(name, name + std::char_traits<char>::length(name));  // names are ASCII
    std::wstring value(256, L'\0');
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};  // unset, or set to nothing
        if (length < value.size()) {
            value.resize(length);
            return fs::path(value);
        }
        value.resize(length);  // the size asked for includes the terminating null
    }
#else
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
#endif
}

std::string env_value(const char* name) {
#ifdef _WIN32
    return path_to_utf8(env_path(name));
#else
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
#endif
}

void create_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw OsError(ec, "Unable to create folder " + path_to_utf8(folder));
}

fs::path app_data_dir() {
    fs::path root = env_path("LOCALAPPDATA");
    if (root.empty()) {
#ifdef _WIN32
        root = env_path("USERPROFILE");
#else
        if (root = env_path("XDG_DATA_HOME"); root.empty()) {
            const fs::path home = env_path("HOME");
            root = (home.empty() ? fs::path(".") : home) / ".local" / "share";
        }
#endif
    }
    const fs::path folder = root / "Vistrel";
    create_folder(folder);
    return folder;
}

fs::path shared_data_dir() {
    if (const fs::path program_data = env_path("ProgramData"); !program_data.empty()) return program_data / "Vistrel";
    return app_data_dir();
}

fs::path temp_dir() {
    if (fs::path temp = env_path("TEMP"); !temp.empty()) return temp;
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
        if (!out) throw OsError::from_errno("Unable to open " + path_to_utf8(temporary));
        const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
        if (!written || std::fflush(out.get()) != 0) throw OsError::from_errno("Unable to write " + path_to_utf8(temporary));
    }
    std::error_code ec;
    fs::rename(temporary, target, ec);
    if (ec) throw OsError(ec, "Unable to replace " + path_to_utf8(target));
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
