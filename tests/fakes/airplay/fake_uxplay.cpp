// A stand-in for the AirPlay server (airplay-runtime/bin/uxplay): tests copy it into a resource
// folder, and the supervisor runs it like the real server. It listens on nothing.
//
// Every run appends one JSON line {"args": [argv[1..]], "env": {...}, "pid": n} to the file
// named by FAKE_UXPLAY_RECORD, then follows the script in the file named by FAKE_UXPLAY_SCRIPT.
// Blocks of the script are separated by a line "---": run N (counted by the lines already in
// the record) follows block N, later runs the last block. One command a line, "#" starts a comment:
//
//   say TEXT           print TEXT as one output line
//   event TEXT         print "fake-uxplay[<pid>] INFO VISTREL_EVENT TEXT" (an event behind a log prefix)
//   claim              create VISTREL_SESSION_LOCK new, holding "airplay"; if it exists, print a BUSY event
//   release            delete VISTREL_SESSION_LOCK
//   await-answer TOKEN read standard input (with VISTREL_APPROVAL_INPUT set) until a line
//                      "TOKEN allow" or "TOKEN deny" ended by CR LF, then print
//                      "fake-uxplay answer=<allow|deny>" ("none" when the input ends first)
//   wait-for PATH      wait (up to 60 s) until PATH exists
//   ignore-term        ignore SIGTERM from now on
//   hold               sleep until ended from outside
//   exit CODE          end with CODE (the end of the block ends with 0)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#else
#include <unistd.h>
#endif

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto LONGEST_WAIT = 60s;

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Records this run; returns how many runs came before it.
std::size_t record(int argc, char** argv) {
    const std::string path = env_text("FAKE_UXPLAY_RECORD");
    if (path.empty()) return 0;
    std::size_t earlier = 0;
    {
        std::ifstream in(path, std::ios::binary);
        for (std::string line; std::getline(in, line);) ++earlier;
    }
    nlohmann::ordered_json entry;
    entry["args"] = std::vector<std::string>(argv + 1, argv + argc);
    nlohmann::ordered_json env = nlohmann::ordered_json::object();
    for (char** item = environ; item && *item; ++item) {
        const std::string text(*item);
        const auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    entry["env"] = env;
    entry["pid"] = static_cast<long>(getpid());
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n';
    return earlier;
}

std::vector<std::string> script_block(std::size_t run) {
    std::vector<std::vector<std::string>> blocks(1);
    std::istringstream in(read_all(env_text("FAKE_UXPLAY_SCRIPT")));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line == "---") {
            blocks.emplace_back();
        } else if (!line.empty() && line.front() != '#') {
            blocks.back().push_back(line);
        }
    }
    return blocks[std::min(run, blocks.size() - 1)];
}

void say(const std::string& text) {
    std::fputs((text + "\n").c_str(), stdout);
    std::fflush(stdout);
}

template <class Condition>
bool wait_until(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + LONGEST_WAIT;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void claim() {
    std::FILE* file = std::fopen(env_text("VISTREL_SESSION_LOCK").c_str(), "wx");
    if (file == nullptr) {
        say("fake-uxplay[" + std::to_string(getpid()) + "] INFO VISTREL_EVENT BUSY");
        return;
    }
    std::fputs("airplay", file);
    std::fclose(file);
}

void await_answer(const std::string& token) {
    std::string answer;
    char line[256];
    while (answer.empty() && !env_text("VISTREL_APPROVAL_INPUT").empty() && std::fgets(line, sizeof line, stdin)) {
        for (const char* word : {"allow", "deny"})
            if (std::string(line) == token + " " + word + "\r\n") answer = word;
    }
    say("fake-uxplay answer=" + (answer.empty() ? std::string("none") : answer));
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t run = record(argc, argv);
    for (const std::string& line : script_block(run)) {
        const auto space = line.find(' ');
        const std::string command = line.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (command == "say") {
            say(rest);
        } else if (command == "event") {
            say("fake-uxplay[" + std::to_string(getpid()) + "] INFO VISTREL_EVENT " + rest);
        } else if (command == "claim") {
            claim();
        } else if (command == "release") {
            std::error_code ignored;
            fs::remove(env_text("VISTREL_SESSION_LOCK"), ignored);
        } else if (command == "await-answer") {
            await_answer(rest);
        } else if (command == "wait-for") {
            wait_until([&] { return fs::exists(rest); });
        } else if (command == "ignore-term") {
            std::signal(SIGTERM, SIG_IGN);
        } else if (command == "hold") {
            for (;;) std::this_thread::sleep_for(20ms);
        } else if (command == "exit") {
            return std::atoi(rest.c_str());
        } else {
            std::fprintf(stderr, "fake-uxplay: unknown command %s\n", line.c_str());
            return 99;
        }
    }
    return 0;
}
