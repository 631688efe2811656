// The stand-in tools of the network-tools tests: a scenario file the double answers from and the
// log of its runs (see tests/fakes/network_tools/network_double.cpp).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"
#include "support/whole_lines.hpp"

namespace vistrel::testing {

using DoubleJson = nlohmann::ordered_json;

struct ToolRun {
    std::string tool;
    long pid = 0;
    std::vector<std::string> args;
    DoubleJson env;
};

class ToolDouble {
public:
    // Links the double into `folder` under `name`.
    static void install(const std::filesystem::path& folder, const std::string& name) {
        std::filesystem::create_directories(folder);
        std::filesystem::create_symlink(VISTREL_NETWORK_DOUBLE, folder / name);
    }

    // The rules, in the order they are tried.
    void rules(const std::vector<DoubleJson>& rules) const {
        DoubleJson scenario = DoubleJson::object();
        scenario["rules"] = rules;
        std::ofstream(_dir / "scenario.json") << scenario.dump();
        std::filesystem::remove(_dir / "scenario.json.used");
    }

    std::vector<ToolRun> runs() const {
        std::vector<ToolRun> runs;
        for (const auto& line : whole_lines(_dir / "runs.jsonl")) {
            const auto entry = DoubleJson::parse(line);
            runs.push_back({entry["tool"], entry["pid"], entry["args"], entry["env"]});
        }
        return runs;
    }
    std::vector<ToolRun> runs_of(const std::string& tool) const {
        std::vector<ToolRun> found;
        for (auto& run : runs())
            if (run.tool == tool) found.push_back(std::move(run));
        return found;
    }

    const std::filesystem::path& dir() const { return _dir.path(); }

private:
    TempDir _dir;
    EnvGuard _scenario{"NETWORK_DOUBLE_SCENARIO", (_dir / "scenario.json").string()};
    EnvGuard _log{"NETWORK_DOUBLE_LOG", (_dir / "runs.jsonl").string()};
};

using Rules = std::vector<DoubleJson>;

// The time-out a case gives its tool when a rule makes the tool hang (sleep_ms), so that the case
// ends soon; cases whose tools answer keep the real time-outs, however slow the machine.
inline std::chrono::milliseconds time_out_for(const Rules& rules, std::chrono::milliseconds real) {
    for (const auto& rule : rules)
        if (rule.value("sleep_ms", 0) > 0) return std::chrono::seconds(1);
    return real;
}

// A rule answering `tool` runs whose arguments contain each text of `contain`.
inline DoubleJson answer(const std::string& tool, std::vector<std::string> contain, int exit_code,
                         const std::string& out, const std::string& err = "") {
    return {{"tool", tool}, {"contain", contain}, {"exit", exit_code}, {"stdout", out}, {"stderr", err}};
}

}  // namespace vistrel::testing
