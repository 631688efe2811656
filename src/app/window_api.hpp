// WindowApi: the methods the player page calls through the host bridge.
//
// No state of its own: every method reads the application's handles (given at construction,
// owned by the application) when it is called and treats an empty handle as the documented
// failure answer. Called on the window host's bridge threads,
// several at once; the components it calls guard their own state. Takes no lock itself.
// Results are JSON objects whose members come in a fixed order; those that can fail start with
// `ok` and add `error`, a Chinese message, on a failure with a reason.
#pragma once

#include <string>
#include <vector>

#include "app/handles.hpp"
#include "core/json_text.hpp"
#include "network_tools/network_api.hpp"
#include "app/self_check.hpp"

namespace vistrel {

// set_tray_preferences' error when the user declined Windows' consent prompt for start at logon.
inline constexpr const char* STARTUP_CONSENT_REFUSED = "未获得管理员同意，开机启动设置没有修改";

class WindowApi {
public:
    // `handles` outlive the API. `network_tools` and `firewall_probe`: by default the running system's.
    explicit WindowApi(const AppHandles& handles, std::unique_ptr<NetworkTools> network_tools = make_network_tools(),
                       FirewallRuleProbe firewall_probe = system_firewall_probe())
        : _handles(handles), _network(std::move(network_tools)), _firewall_probe(std::move(firewall_probe)) {}

    // The method names the page may call, for the host bridge.
    static const std::vector<std::string>& method_names();
    // Runs `method` with positional `args`; null for methods without a result. Throws for an
    // unknown method or a failure the method does not turn into an answer.
    Json dispatch(const std::string& method, const Json& args) const;

    void toggle_fullscreen() const;
    void close_app() const;
    Json get_settings() const;
    Json respond_connection(const Json& token, const Json& allowed) const;
    Json disconnect_current() const;
    Json set_quality(const Json& quality) const;
    Json set_receiver_name(const Json& value) const;
    // Saves the three background preferences, then refreshes the tray menu (best effort).
    Json set_tray_preferences(const Json& minimize_to_tray, const Json& start_with_windows,
                              const Json& notification_sound) const;
    // Never fails on a check; may take up to 25 s when the firewall tool hangs.
    Json run_self_check(const Json& client) const;

private:
    const AppHandles& _handles;
    NetworkApi _network;                // immutable: the system's network tools
    FirewallRuleProbe _firewall_probe;  // immutable; empty where no firewall is managed
};

}  // namespace vistrel
