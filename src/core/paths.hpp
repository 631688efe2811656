// Per-user and machine-wide data folders, and small file operations the stores share.
// Any thread; no locks.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vistrel {

// Value of an environment variable as UTF-8, empty when unset. Windows: read wide, whatever the
// ANSI code page.
std::string env_value(const char* name);
// The same as a path, for variables that name folders.
std::filesystem::path env_path(const char* name);

// Paths and the program's UTF-8 text meet only here: std::filesystem's narrow forms follow the
// system's code page (on Windows a path made from a std::string widens it byte by byte).
std::filesystem::path path_from_utf8(std::string_view text);
std::string path_to_utf8(const std::filesystem::path& path);

// "Vistrel" in LOCALAPPDATA; when unset or empty: on Windows in USERPROFILE, elsewhere in
// XDG_DATA_HOME (or ~/.local/share). Created with its parents on every call (OsError on failure).
std::filesystem::path app_data_dir();
// "Vistrel" in ProgramData; when unset, the app data folder. Not created here.
std::filesystem::path shared_data_dir();
// TEMP, else the app data folder.
std::filesystem::path temp_dir();

// Creates the folder and its parents; OsError on failure.
void create_folder(const std::filesystem::path& folder);
// std::fopen with `mode` ("ab", "wb", "wx"...) whose descriptor no child process inherits, from the
// moment it exists; nullptr on failure, with errno set.
std::FILE* open_uninheritable_file(const std::filesystem::path& path, const char* mode);
// Writes `bytes` to `target` + ".tmp" and renames it over `target` in one step.
void write_file_atomically(const std::filesystem::path& target, std::string_view bytes);
// The whole file, or empty when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& file);

}  // namespace vistrel
