// The Linux form of the network tools: NetworkManager through `nmcli`, found on PATH at each call.
// The internet connection is the first activated device with an IPv4 gateway; the hotspot is an
// access-point ("ap" mode) Wi-Fi connection, started with `nmcli device wifi hotspot` on a Wi-Fi
// card that does not carry the internet connection and stopped by taking its connection down. The
// hotspot gets Windows' address (NM_HOTSPOT_ADDRESS) rather than NetworkManager's 10.42.0.x, so that
// the receiver recognises it: a hotspot that comes up without it has the address set on its saved
// connection and is brought up again.
// NetworkManager reports no hotspot client counts: "hotspotClients" and "hotspotMaxClients" are 0.
//
// Holds only its settings (immutable after construction); calls may run at the same time on any
// threads. No lock is taken.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "network_tools/address_fallback.hpp"
#include "network_tools/network_tools.hpp"
#include "network_tools/nmcli_output.hpp"
#include "network_tools/tool_output.hpp"

namespace vistrel {

// The connection name `nmcli device wifi hotspot` is given (and nmcli's own default).
inline constexpr const char* NM_HOTSPOT_CONNECTION = "Hotspot";
// The address the hotspot connection shares its network from, as on Windows, and its nmcli form.
inline constexpr const char* NM_HOTSPOT_ADDRESS = "192.168.137.1";
inline constexpr const char* NM_HOTSPOT_IPV4_SETTING = "192.168.137.1/24";
// nmcli's exit codes that mean something here.
inline constexpr int NMCLI_TIMED_OUT = 3;
inline constexpr int NMCLI_NOT_RUNNING = 8;

class NetworkManagerTools : public NetworkTools {
public:
    struct Options {
        // Empty: "nmcli" looked up on PATH at each call.
        std::filesystem::path nmcli;
        std::chrono::milliseconds query_timeout{std::chrono::seconds(15)};
        std::chrono::milliseconds wifi_key_timeout{std::chrono::seconds(10)};
        std::chrono::milliseconds hotspot_switch_timeout{std::chrono::seconds(40)};
        // What nmcli itself waits for the hotspot to come up or go down.
        std::chrono::seconds hotspot_wait{30};
        // Fills in the adapter and address when the status lacks them.
        network_tools::AddressFallback fallback = network_tools::AddressFallback();
    };

    NetworkManagerTools() : NetworkManagerTools(Options{}) {}
    explicit NetworkManagerTools(Options options);

    Json get_network_status() override;
    std::string get_wifi_password(std::string_view ssid) override;
    HotspotCredentials get_hotspot_password() override;
    Json set_hotspot(bool enabled) override;

private:
    struct Hotspot {
        bool available = false;
        std::string state = "Unavailable";
        std::string ssid;
        std::string device;           // the Wi-Fi card it runs on or would run on
        std::string connection_uuid;  // set while an access-point connection is active
        std::vector<std::string> addresses;  // of the active access point
    };
    struct Run {
        int exit_code = 0;
        std::string output;
        std::string error_output;
    };

    // nmcli's answer, or empty when it is not found, cannot be started or times out.
    std::optional<Run> _try_run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const;
    // As above, failing with the NetworkManager texts; non-zero exits other than "not running"
    // are returned.
    Run _run(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) const;
    // The output of a query that must succeed (else its error line, or "NetworkManager 返回错误").
    std::string _query(const std::vector<std::string>& arguments,
                       network_tools::ErrorSource source = network_tools::ErrorSource::ErrorOrStandardOutput) const;
    std::map<std::string, std::string> _wifi_settings(const std::string& uuid) const;
    std::vector<nmcli::Device> _devices() const;
    Hotspot _hotspot(const std::vector<nmcli::Device>& devices, const nmcli::Device* internet) const;
    Run _switch_hotspot(bool enabled, const Hotspot& hotspot) const;
    // Sets NM_HOTSPOT_ADDRESS on the active hotspot's connection and brings it up again.
    Run _readdress_hotspot(const Hotspot& hotspot) const;

    Options _options;
};

// The first file named `program` on PATH that is executable; empty when there is none.
std::optional<std::filesystem::path> find_on_path(std::string_view program);

}  // namespace vistrel
