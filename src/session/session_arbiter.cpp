#include "session/session_arbiter.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "core/errors.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

constexpr std::size_t OWNER_MAX_CHARACTERS = 32;

}  // namespace

SessionArbiter::SessionArbiter(const fs::path& folder) : path(folder / SESSION_LOCK_FILE_NAME) {
    create_folder(folder);
}

void SessionArbiter::clear_stale() {
    std::lock_guard guard(_lock);
    if (!_android_owned) _remove_file();
}

bool SessionArbiter::claim_android() {
    std::lock_guard guard(_lock);
    if (_android_owned) return false;
    // "x": create-new in one step, so that of two claimants (this process and the AirPlay
    // server) exactly one creates the file.
    std::FILE* file = open_uninheritable_file(path, "wx");
    if (file == nullptr) {
        if (errno == EEXIST) return false;
        throw OsError::from_errno("Unable to create " + path.string());
    }
    const std::size_t length = std::strlen(ANDROID_OWNER);
    const bool written = std::fwrite(ANDROID_OWNER, 1, length, file) == length;
    const int write_error = errno;
    const bool closed = std::fclose(file) == 0;
    // A file that was not fully written stays: it blocks claims until the next start clears it.
    if (!written) throw OsError(std::error_code(write_error, std::generic_category()), "Unable to write " + path.string());
    if (!closed) throw OsError::from_errno("Unable to write " + path.string());
    _android_owned = true;
    return true;
}

void SessionArbiter::release_android() {
    std::lock_guard guard(_lock);
    if (!_android_owned) return;
    _android_owned = false;
    _remove_file();
}

std::string SessionArbiter::owner() const {
    std::lock_guard guard(_lock);
    if (_android_owned) return ANDROID_OWNER;
    return _read_owner();
}

std::string SessionArbiter::_read_owner() const {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string ascii;
    char chunk[64];
    while (ascii.size() < OWNER_MAX_CHARACTERS) {
        in.read(chunk, sizeof chunk);
        if (in.bad()) return {};
        const std::streamsize got = in.gcount();
        ascii += text::ascii_only(std::string_view(chunk, static_cast<std::size_t>(got)));
        if (got < static_cast<std::streamsize>(sizeof chunk)) break;
    }
    return text::trim(std::string_view(ascii).substr(0, OWNER_MAX_CHARACTERS));
}

void SessionArbiter::_remove_file() const {
    std::error_code ec;
    fs::remove(path, ec);  // an absent file is no error: remove() then reports none
    if (ec) throw OsError(ec, "Unable to remove " + path.string());
}

}  // namespace vistrel
