// Parsing nmcli's terse output (`-t`): tabular lines whose fields are split at ":" with "\:" and
// "\\" escaped, and multiline "FIELD:value" lines (asked for with `-e no`, so values are raw).
// Pure functions, any thread, no lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vistrel::nmcli {

// NetworkManager's device states used here.
inline constexpr int DEVICE_DISCONNECTED = 30;
inline constexpr int DEVICE_PREPARING = 40;
inline constexpr int DEVICE_ACTIVATED = 100;
inline constexpr int DEVICE_DEACTIVATING = 110;

struct Device {
    std::string name;
    std::string type;  // "wifi", "ethernet", "gsm", ...
    int state = 0;     // DEVICE_* numbers
    std::string connection;
    std::string connection_uuid;
    std::vector<std::string> ipv4;  // addresses without their prefix length, in order
    std::string gateway;            // IPv4; "" without one
    bool ap_capable = false;        // the Wi-Fi card can be an access point
};

struct Connection {
    std::string uuid;
    std::string type;  // "802-11-wireless", "802-3-ethernet", ...
    bool active = false;
};

// One tabular terse line, split into its fields and unescaped.
std::vector<std::string> split_terse_line(std::string_view line);
// Multiline "FIELD:value" output; the first value of each field wins; "--" counts as "".
std::map<std::string, std::string> parse_fields(std::string_view output);
// `device show` with GENERAL.DEVICE, GENERAL.TYPE, GENERAL.STATE, GENERAL.CONNECTION,
// GENERAL.CON-UUID, IP4.ADDRESS, IP4.GATEWAY and WIFI-PROPERTIES.AP: one Device per
// GENERAL.DEVICE line, in the order listed.
std::vector<Device> parse_device_show(std::string_view output);

// `connection show` with UUID,TYPE,ACTIVE, in the order listed.
std::vector<Connection> parse_connection_list(std::string_view output);

// The connection type of the network status object for a device type.
std::string connection_type(std::string_view device_type);
// NetworkManager's connectivity ("full", "portal", "limited", "none", "unknown") by the names the
// network status object uses.
std::string connectivity_level(std::string_view connectivity);

}  // namespace vistrel::nmcli
