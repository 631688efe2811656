// The Window API's network methods as answers for the page: get_network_status,
// reveal_wifi_password, reveal_hotspot_password and set_mobile_hotspot. The WindowApi forwards
// to them. Every answer is a JSON object with "ok" first; a NetworkToolError becomes "ok" false
// with "error" its message. They never throw.
//
// Holds the network tools and the pause (immutable after construction). Called on page-call
// threads, several at a time; each call blocks its thread while its tools run (up to 40 s for
// the switch, plus the pause and a status query). No lock is taken. Passwords go only into the
// answers, which the host bridge hands to the page; nothing is logged but an unexpected failure
// (never with a password in it).
#pragma once

#include <chrono>
#include <memory>

#include "core/json_text.hpp"
#include "network_tools/network_tools.hpp"

namespace vistrel {

// How long the page is told to show a revealed password.
inline constexpr int PASSWORD_SHOWN_SECONDS = 30;
// Between switching the hotspot and reading the status that goes with the answer.
inline constexpr std::chrono::milliseconds HOTSPOT_SETTLE_PAUSE{500};

class NetworkApi {
public:
    // `tools`: by default the running system's.
    explicit NetworkApi(std::unique_ptr<NetworkTools> tools = make_network_tools(),
                        std::chrono::milliseconds hotspot_settle = HOTSPOT_SETTLE_PAUSE);

    // "ok" true followed by the network status object's members.
    Json get_network_status() const;
    // Not on Wi-Fi: "当前主机不是通过 Wi-Fi 联网" (the key is not asked for). Else "ok" true,
    // "password", "expiresSeconds".
    Json reveal_wifi_password() const;
    // "ok" true, "ssid", "password", "expiresSeconds".
    Json reveal_hotspot_password() const;
    // Switches, pauses, reads the status anew: "ok" true, "operation", "network". A failure of
    // either call answers "ok" false, even when the hotspot did change.
    Json set_mobile_hotspot(bool enabled) const;

private:
    std::unique_ptr<NetworkTools> _tools;
    std::chrono::milliseconds _hotspot_settle;
};

}  // namespace vistrel
