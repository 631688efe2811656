// A stand-in for powershell.exe, netsh.exe and nmcli in the network-tools tests: linked or copied
// under the tool's name, it records each run and answers by the first rule of a scenario file
// that fits.
//
//   NETWORK_DOUBLE_LOG       file to which one JSON line per run is appended:
//                            {"tool": <file name of argv[0]>, "pid": ..., "args": [...], "env": {...}}
//   NETWORK_DOUBLE_SCENARIO  JSON file {"rules": [rule, ...]}; a rule:
//     "tool"       file name it answers for ("nmcli", "netsh.exe", ...); any when absent
//     "equal"      texts each of which must equal one argument
//     "contain"    texts each of which must occur within one argument
//     "once"       true: the rule answers one run only (used rules are listed in <scenario>.used)
//     "files"      {"name": "content"} written first into the folder of a "folder=" argument
//     "sleep_ms"   waits this long before answering
//     "stdout", "stderr", "exit"
// No fitting rule: exit code 97 and a line on standard error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Arguments = std::vector<std::string>;

constexpr int NO_RULE = 97;

std::string env_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

std::string read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void record(const std::string& tool, const Arguments& arguments) {
    const std::string log = env_text("NETWORK_DOUBLE_LOG");
    if (log.empty()) return;
    Json env = Json::object();
    for (char** item = environ; item && *item; ++item) {
        const std::string text(*item);
        const auto equals = text.find('=');
        if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    const Json entry{{"tool", tool}, {"pid", static_cast<long>(::getpid())}, {"args", arguments}, {"env", env}};
    std::ofstream(log, std::ios::app | std::ios::binary)
        << entry.dump(-1, ' ', false, Json::error_handler_t::replace) << '\n';
}

bool any_argument(const Arguments& arguments, const std::string& text, bool whole) {
    for (const auto& argument : arguments)
        if (whole ? argument == text : argument.find(text) != std::string::npos) return true;
    return false;
}

bool fits(const Json& rule, const std::string& tool, const Arguments& arguments) {
    if (rule.contains("tool") && rule["tool"] != tool) return false;
    for (const auto& text : rule.value("equal", Json::array()))
        if (!any_argument(arguments, text.get<std::string>(), true)) return false;
    for (const auto& text : rule.value("contain", Json::array()))
        if (!any_argument(arguments, text.get<std::string>(), false)) return false;
    return true;
}

std::set<std::size_t> used_rules(const fs::path& used_file) {
    std::set<std::size_t> used;
    std::ifstream in(used_file);
    for (std::size_t index; in >> index;) used.insert(index);
    return used;
}

const Json* pick_rule(const Json& rules, const fs::path& used_file, const std::string& tool, const Arguments& arguments) {
    const std::set<std::size_t> used = used_rules(used_file);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (used.count(i) || !fits(rules[i], tool, arguments)) continue;
        if (rules[i].value("once", false)) std::ofstream(used_file, std::ios::app) << i << '\n';
        return &rules[i];
    }
    return nullptr;
}

void write_files(const Json& files, const Arguments& arguments) {
    for (const auto& argument : arguments) {
        if (argument.rfind("folder=", 0) != 0) continue;
        const fs::path folder = argument.substr(7);
        for (const auto& [name, content] : files.items())
            std::ofstream(folder / name, std::ios::binary) << content.get<std::string>();
    }
}

void write_bytes(std::FILE* stream, const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string tool = fs::path(argv[0]).filename().string();
    const Arguments arguments(argv + 1, argv + argc);
    record(tool, arguments);

    const fs::path scenario = env_text("NETWORK_DOUBLE_SCENARIO");
    const Json rules = scenario.empty() ? Json::array() : Json::parse(read_all(scenario)).value("rules", Json::array());
    const Json* rule = pick_rule(rules, scenario.string() + ".used", tool, arguments);
    if (!rule) {
        write_bytes(stderr, "network double: no rule for this call\n");
        return NO_RULE;
    }
    if (rule->contains("files")) write_files((*rule)["files"], arguments);
    std::this_thread::sleep_for(std::chrono::milliseconds(rule->value("sleep_ms", 0)));
    write_bytes(stdout, rule->value("stdout", std::string()));
    write_bytes(stderr, rule->value("stderr", std::string()));
    return rule->value("exit", 0);
}
