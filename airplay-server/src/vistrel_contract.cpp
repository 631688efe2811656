#include "vistrel_contract.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "lib/crypto.h"
#include "lib/dnssd.h"

namespace {

// The receiver answers within its own 30 seconds; this is the server's last word if it does not.
constexpr auto ANSWER_DEADLINE = std::chrono::seconds(35);
constexpr auto ANSWER_POLL = std::chrono::milliseconds(100);
constexpr auto STATS_PERIOD = std::chrono::seconds(2);
constexpr std::size_t VALUE_LIMIT = 64;

using Items = std::vector<std::pair<std::string, std::string>>;

std::string env_text(const char *name) {
    const char *value = std::getenv(name);
    return value ? value : "";
}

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

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

enum class Approval { none, waiting, allowed, refused };

std::mutex state_lock;  // guards everything below
Approval approval = Approval::none;
std::string approval_device;  // the device the request or decision is about
std::string approval_token;
bool claimed = false;          // this server created the lock file
bool session_started = false;  // SESSION_START was sent

// On its own thread: the answer file is written by renaming, so each read sees a whole answer.
void wait_for_answer(std::string file, std::string token) {
    const auto deadline = std::chrono::steady_clock::now() + ANSWER_DEADLINE;
    Approval decision = Approval::refused;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < deadline) {
        const std::string content = read_file(file);
        if (content == token + " allow\r\n") {
            decision = Approval::allowed;
            answered = true;
        } else if (content == token + " deny\r\n") {
            answered = true;
        } else {
            std::this_thread::sleep_for(ANSWER_POLL);
        }
    }
    if (!answered) say("no approval answer in time: refused");
    std::lock_guard<std::mutex> guard(state_lock);
    if (approval == Approval::waiting && approval_token == token) approval = decision;
}

// Create-new: of two claimants only one creates the file.
int claim_display(const std::string &lock_path) {
    if (lock_path.empty()) return 1;
    const int fd = open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) {
        if (errno == EEXIST) {
            emit("BUSY", {});
        } else {
            say("unable to create the session lock " + lock_path + ": " + std::strerror(errno));
        }
        return 0;
    }
    const bool written = write(fd, "airplay", 7) == 7;
    close(fd);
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

// Under state_lock: a decision about another device belongs to a client that is gone.
int ask_user(const std::string &device, const std::string &model, const std::string &name) {
    const std::string file = env_text("VISTREL_APPROVAL_FILE");
    if (file.empty()) return start_session(name);
    const std::string lock_path = env_text("VISTREL_SESSION_LOCK");
    if (!lock_path.empty() && access(lock_path.c_str(), F_OK) == 0) {
        emit("BUSY", {});
        return 0;
    }
    const std::string token = fresh_token();
    if (token.empty()) {
        say("no random source for the approval token: refused");
        return 0;
    }
    approval = Approval::waiting;
    approval_device = device;
    approval_token = token;
    emit("APPROVAL_REQUEST", {{"token", token}, {"device", name}, {"model", model}});
    std::thread(wait_for_answer, file, token).detach();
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

int vistrel_approve_client(const char *device_id, const char *model, const char *name) {
    const std::string device = device_id ? device_id : "";
    const std::string device_name = name ? name : "";
    std::lock_guard<std::mutex> guard(state_lock);
    if (approval == Approval::waiting) return device == approval_device ? -1 : 0;
    if (approval != Approval::none && device == approval_device) {
        const bool allowed = approval == Approval::allowed;
        approval = Approval::none;
        return allowed ? start_session(device_name) : 0;
    }
    approval = Approval::none;
    return ask_user(device, model ? model : "", device_name);
}

bool vistrel_approval_waiting(const char *device_id) {
    std::lock_guard<std::mutex> guard(state_lock);
    return approval == Approval::waiting && (!device_id || approval_device == device_id);
}

void vistrel_session_end() {
    close_stats_period();
    std::lock_guard<std::mutex> guard(state_lock);
    approval = Approval::none;
    approval_token.clear();
    if (claimed) {
        unlink(env_text("VISTREL_SESSION_LOCK").c_str());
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
