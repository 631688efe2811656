// The environment self-check behind the page's "一键检查投屏环境": whether this PC is ready to
// receive casts. Changes nothing.
//
// gather_self_check_facts reads the receiver (under its network lock), the AirPlay manager
// (under its process lock) and the arbiter through the application's handles, one component at a
// time, then probes the firewall rules holding no lock. self_check_report turns the facts into
// the page's report; it is pure. Called on a page-call thread, several calls at once are fine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/handles.hpp"
#include "integration/windows_integration.hpp"
#include "core/json_text.hpp"

namespace vistrel {

// What one self-check looks at, read once per call.
struct SelfCheckFacts {
    struct Receiver {
        std::vector<std::string> addresses;  // usable IPv4 addresses
        bool announced = false;              // the mDNS announcement stands
        bool video_ready = false;            // the session server holds an open socket
        bool discovery_ready = false;        // the discovery responder holds an open socket
        unsigned short video_port = 0;
        unsigned short discovery_port = 0;
        std::string receiver_name;
    };
    struct AirPlay {
        bool running = false;          // a server process that has not exited
        bool runtime_present = false;  // the server executable is in the installed runtime
    };
    std::optional<Receiver> receiver;  // empty: no receiver handle
    std::optional<AirPlay> airplay;    // empty: no AirPlay handle
    // Rule names not found, in table order; empty optional where the program manages no
    // firewall (Linux).
    std::optional<std::vector<std::string>> missing_firewall_rules;
    bool video_decoder = false;  // the page reports a VideoDecoder
    std::string display_owner;   // empty: nobody
};

// True when the firewall has the rule named.
using FirewallRuleProbe = std::function<bool(std::string_view rule_name)>;

// "netsh advfirewall firewall show rule name=<name> profile=domain" from <SystemRoot>\System32
// (so that a rule left from the private-and-public form, which holds nothing in a domain, reads
// as missing), output merged,
// 5 s then killed: found when it exits 0 and its output names the rule in any letter case. A tool
// that cannot start or hangs counts the rule as missing.
FirewallRuleProbe netsh_rule_probe(WindowsTools tools);
inline constexpr int FIREWALL_PROBE_TIMEOUT_MS = 5000;

// The rules of FIREWALL_RULES the probe does not find, in table order; one probe at a time.
std::vector<std::string> missing_firewall_rules(const FirewallRuleProbe& probe);

// Reads the handles and probes the firewall. `probe` empty: this system has no managed firewall.
SelfCheckFacts gather_self_check_facts(const AppHandles& handles, const Json& client, const FirewallRuleProbe& probe);

// {"ok": true, "overall", "items": [{"key", "label", "status", "detail"}, ...]}; logs the
// "Self-check completed" line.
Json self_check_report(const SelfCheckFacts& facts);

// The system's probe: netsh under SystemRoot on Windows, none elsewhere.
FirewallRuleProbe system_firewall_probe();

}  // namespace vistrel
