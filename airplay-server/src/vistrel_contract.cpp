#include "vistrel_contract.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <condition_variable>
#include <cerrno>
#include <fcntl.h>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

#include "lib/crypto.h"
#include "lib/dnssd.h"

namespace {

// The receiver answers within its own 30 seconds; this is the server's last word if it does not.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(35);
constexpr auto STATS_PERIOD = std::chrono::seconds(2);
constexpr std::size_t VALUE_LIMIT = 64;

using Items = std::vector<std::pair<std::string, std::string>>;

#ifdef _WIN32
// Windows hands paths over in UTF-16: a folder outside the ANSI code page has no narrow name.
std::wstring wide_text(const std::string &utf8) {
    if (utf8.empty()) return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string utf8_text(const wchar_t *wide) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return "";
    std::string out(static_cast<std::size_t>(bytes - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), bytes, nullptr, nullptr);
    return out;
}

std::string env_text(const char *name) {
    const wchar_t *value = _wgetenv(wide_text(name).c_str());
    return value ? utf8_text(value) : "";
}

int create_new_file(const std::string &path) {
    return _wopen(wide_text(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}
bool file_exists(const std::string &path) { return _waccess(wide_text(path).c_str(), 0) == 0; }
void remove_file(const std::string &path) { _wunlink(wide_text(path).c_str()); }
bool write_bytes(int fd, const char *bytes, unsigned length) { return _write(fd, bytes, length) == static_cast<int>(length); }
void close_file(int fd) { _close(fd); }
#else
std::string env_text(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

int create_new_file(const std::string &path) { return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }
bool file_exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
void remove_file(const std::string &path) { unlink(path.c_str()); }
bool write_bytes(int fd, const char *bytes, unsigned length) { return write(fd, bytes, length) == static_cast<ssize_t>(length); }
void close_file(int fd) { close(fd); }
#endif

// No white space inside a value ("_" stands for a space), at most `limit` characters (not bytes).
std::string event_value(const std::string &raw, std::size_t limit) {
    std::string out;
    std::size_t characters = 0;
    for (unsigned char c : raw) {
        const bool starts_character = (c & 0xC0) != 0x80;
        if (starts_character && characters == limit) break;
        if (starts_character) ++characters;
        out += (c == ' ' || c == '\t' || c == '\r' || c == '\n') ? '_' : static_cast<char>(c);
    }
    return out;
}

std::mutex output_lock;

// `limit`: the longest value; only the services' TXT records need more than the usual 64.
void emit(const char *name, const Items &items, std::size_t limit = VALUE_LIMIT) {
    std::string line = std::string("VISTREL_EVENT ") + name;
    for (const auto &item : items) line += " " + item.first + "=" + event_value(item.second, limit);
    line += "\n";
    std::lock_guard<std::mutex> guard(output_lock);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void say(const std::string &text) {
    std::lock_guard<std::mutex> guard(output_lock);
    std::fputs(("vistrel: " + text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

std::string fresh_token() {
    unsigned char bytes[8];
    if (get_random_bytes(bytes, sizeof(bytes)) != 1) return "";
    static const char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += digits[b >> 4];
        token += digits[b & 0x0F];
    }
    return token;
}

enum class Approval { waiting, allowed, refused };

struct Request {
    Approval approval = Approval::waiting;
    std::string token;
};

// Several devices may wait at once: the receiver's line takes them in turn. Bounded, since each
// set-up of a crowd asks anew.
constexpr std::size_t MAX_REQUESTS = 32;

std::mutex state_lock;  // guards everything below
std::condition_variable answer_arrived;  // with state_lock: a waiting request was decided
std::map<std::string, Request> requests;  // by device id: waiting, or decided and not yet taken
bool claimed = false;          // this server created the lock file
bool session_started = false;  // SESSION_START was sent

// Under state_lock.
Request *waiting_request(const std::string &token) {
    for (auto &entry : requests) {
        if (entry.second.approval == Approval::waiting && !token.empty() && entry.second.token == token) return &entry.second;
    }
    return nullptr;
}

// The answers come on standard input, a pipe only the receiver that started this server writes:
// no other program can answer for the user. One line each: the token, a space, allow or deny.
void read_answers() {
#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
#endif
    char buffer[256];
    while (std::fgets(buffer, sizeof(buffer), stdin)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const std::size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string token = line.substr(0, space);
        const std::string word = line.substr(space + 1);
        if (word != "allow" && word != "deny") continue;
        std::lock_guard<std::mutex> guard(state_lock);
        Request *request = waiting_request(token);
        if (!request) continue;
        request->approval = word == "allow" ? Approval::allowed : Approval::refused;
        answer_arrived.notify_all();
    }
    say("the receiver's answer channel ended");
}

// On its own thread: a request nobody answers is refused after the deadline.
void await_deadline(std::string token) {
    std::unique_lock<std::mutex> guard(state_lock);
    const bool answered = answer_arrived.wait_for(guard, ANSWER_DEADLINE, [&] { return !waiting_request(token); });
    if (answered) return;
    say("no approval answer in time: refused");
    waiting_request(token)->approval = Approval::refused;
}

bool answers_on_input() { return !env_text("VISTREL_APPROVAL_INPUT").empty(); }

// Create-new: of two claimants only one creates the file.
int claim_display(const std::string &lock_path) {
    if (lock_path.empty()) return 1;
    const int fd = create_new_file(lock_path);
    if (fd < 0) {
        if (errno == EEXIST) {
            emit("BUSY", {});
        } else {
            say("unable to create the session lock " + lock_path + ": " + std::strerror(errno));
        }
        return 0;
    }
    const bool written = write_bytes(fd, "airplay", 7);
    close_file(fd);
    if (!written) say("unable to write the session lock " + lock_path);
    claimed = true;
    return 1;
}

// Under state_lock.
int start_session(const std::string &name) {
    if (!claim_display(env_text("VISTREL_SESSION_LOCK"))) return 0;
    session_started = true;
    emit("SESSION_START", {{"device", name}});
    return 1;
}

// Under state_lock.
int ask_user(const std::string &device, const std::string &model, const std::string &name, const std::string &address) {
    if (!answers_on_input()) return start_session(name);
    const std::string lock_path = env_text("VISTREL_SESSION_LOCK");
    if (!lock_path.empty() && file_exists(lock_path)) {
        emit("BUSY", {});
        return 0;
    }
    if (requests.size() >= MAX_REQUESTS) {
        std::erase_if(requests, [](const auto &entry) { return entry.second.approval != Approval::waiting; });
    }
    if (requests.size() >= MAX_REQUESTS) {
        say("too many devices waiting for approval: refused");
        return 0;
    }
    const std::string token = fresh_token();
    if (token.empty()) {
        say("no random source for the approval token: refused");
        return 0;
    }
    requests[device] = Request{Approval::waiting, token};
    static std::once_flag reader_started;
    std::call_once(reader_started, [] { std::thread(read_answers).detach(); });
    emit("APPROVAL_REQUEST",
         {{"token", token}, {"device", name}, {"model", model}, {"address", address}, {"id", device}});
    std::thread(await_deadline, token).detach();
    return -1;
}

std::mutex stats_lock;  // guards the counters below
float stream_width = 0;
float stream_height = 0;
// A period opens at a frame and counts the frames after it, so its rate is frames / its length;
// it is closed at the end of a session, so a new session's first figure is not spread over the gap.
bool period_open = false;
long frames = 0;
long long bytes_seen = 0;
std::chrono::steady_clock::time_point period_start;

void close_stats_period() {
    std::lock_guard<std::mutex> guard(stats_lock);
    period_open = false;
}

}  // namespace

int vistrel_approve_client(const char *device_id, const char *model, const char *name, const char *address) {
    const std::string device = device_id ? device_id : "";
    const std::string device_name = name ? name : "";
    std::lock_guard<std::mutex> guard(state_lock);
    const auto known = requests.find(device);
    if (known != requests.end()) {
        const Approval approval = known->second.approval;
        if (approval == Approval::waiting) return -1;
        requests.erase(known);
        answer_arrived.notify_all();
        return approval == Approval::allowed ? start_session(device_name) : 0;
    }
    return ask_user(device, model ? model : "", device_name, address ? address : "");
}

bool vistrel_approval_waiting(const char *device_id) {
    std::lock_guard<std::mutex> guard(state_lock);
    for (const auto &entry : requests) {
        if (entry.second.approval == Approval::waiting && (!device_id || entry.first == device_id)) return true;
    }
    return false;
}

bool vistrel_clients_held_apart() {
    if (!answers_on_input()) return true;
    std::lock_guard<std::mutex> guard(state_lock);
    return claimed || session_started;
}

bool vistrel_feedback_expected() { return vistrel_clients_held_apart(); }

void vistrel_session_end() {
    close_stats_period();
    std::lock_guard<std::mutex> guard(state_lock);
    requests.clear();
    answer_arrived.notify_all();
    if (claimed) {
        remove_file(env_text("VISTREL_SESSION_LOCK"));
        claimed = false;
    }
    if (session_started) {
        session_started = false;
        emit("SESSION_END", {});
    }
}

void vistrel_video_size(float width, float height) {
    std::lock_guard<std::mutex> guard(stats_lock);
    stream_width = width;
    stream_height = height;
}

void vistrel_video_frame(int bytes) {
    if (env_text("VISTREL_SESSION_LOCK").empty()) return;
    std::lock_guard<std::mutex> guard(stats_lock);
    const auto now = std::chrono::steady_clock::now();
    if (!period_open) {
        period_open = true;
        period_start = now;
        frames = 0;
        bytes_seen = 0;
        return;
    }
    ++frames;
    bytes_seen += bytes > 0 ? bytes : 0;
    if (now - period_start < STATS_PERIOD) return;
    const double seconds = std::chrono::duration<double>(now - period_start).count();
    char fps[32];
    std::snprintf(fps, sizeof(fps), "%.2f", frames / seconds);
    emit("STATS", {{"width", std::to_string(static_cast<long>(stream_width))},
                   {"height", std::to_string(static_cast<long>(stream_height))},
                   {"fps", fps},
                   {"bitrate", std::to_string(static_cast<long long>(bytes_seen * 8 / seconds))}});
    frames = 0;
    bytes_seen = 0;
    period_start = now;
}

namespace {

// The receiver reads the output through a pipe as it comes: one line at a time, not a block.
const bool line_buffered_output = [] {
    if (!env_text("VISTREL_SESSION_LOCK").empty()) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return true;
}();

}  // namespace

void vistrel_report_services(struct dnssd_s *dnssd, unsigned short raop_port, unsigned short airplay_port) {
    if (env_text("VISTREL_MDNS_BY_RECEIVER").empty() || !dnssd) return;
    const auto hex = [](const char *bytes, int length) {
        static const char digits[] = "0123456789ABCDEF";
        std::string out;
        for (int i = 0; i < length; ++i) {
            const unsigned char b = static_cast<unsigned char>(bytes[i]);
            out += digits[b >> 4];
            out += digits[b & 0x0F];
        }
        return out;
    };
    constexpr std::size_t TXT_LIMIT = 2 * 1300;
    int length = 0;
    const char *hw_addr = dnssd_get_hw_addr(dnssd, &length);
    // The audio service's instance is "<hardware address>@<name>", as the server names it itself.
    const std::string prefix = hex(hw_addr, length) + "@";
    const char *txt = dnssd_get_raop_txt(dnssd, &length);
    emit("SERVICE", {{"type", "_raop._tcp"}, {"port", std::to_string(raop_port)}, {"prefix", prefix}, {"txt", hex(txt, length)}},
         TXT_LIMIT);
    txt = dnssd_get_airplay_txt(dnssd, &length);
    emit("SERVICE", {{"type", "_airplay._tcp"}, {"port", std::to_string(airplay_port)}, {"prefix", ""}, {"txt", hex(txt, length)}},
         TXT_LIMIT);
}
