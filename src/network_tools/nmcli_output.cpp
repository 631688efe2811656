#include "network_tools/nmcli_output.hpp"

#include <charconv>

#include "core/text.hpp"

namespace vistrel::nmcli {
namespace {

std::vector<std::string_view> lines_of(std::string_view output) {
    std::vector<std::string_view> lines;
    while (!output.empty()) {
        const auto end = output.find('\n');
        lines.push_back(output.substr(0, end));
        if (end == std::string_view::npos) break;
        output.remove_prefix(end + 1);
    }
    return lines;
}

std::string_view without_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

std::string value_or_empty(std::string_view value) { return value == "--" ? "" : std::string(value); }

int leading_number(std::string_view text) {
    int number = 0;
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

// "IP4.ADDRESS[2]" -> "IP4.ADDRESS".
std::string_view field_name(std::string_view key) { return key.substr(0, key.find('[')); }

void apply_field(Device& device, std::string_view field, const std::string& value) {
    if (field == "GENERAL.TYPE") device.type = value;
    else if (field == "GENERAL.STATE") device.state = leading_number(value);
    else if (field == "GENERAL.CONNECTION") device.connection = value;
    else if (field == "GENERAL.CON-UUID") device.connection_uuid = value;
    else if (field == "IP4.GATEWAY") device.gateway = value;
    else if (field == "WIFI-PROPERTIES.AP") device.ap_capable = value == "yes";
    else if (field == "IP4.ADDRESS" && !value.empty()) device.ipv4.push_back(value.substr(0, value.find('/')));
}

}  // namespace

std::vector<std::string> split_terse_line(std::string_view line) {
    line = without_cr(line);
    std::vector<std::string> fields(1);
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (c == ':') {
            fields.emplace_back();
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::map<std::string, std::string> parse_fields(std::string_view output) {
    std::map<std::string, std::string> fields;
    for (std::string_view line : lines_of(output)) {
        line = without_cr(line);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fields.emplace(std::string(line.substr(0, colon)), value_or_empty(line.substr(colon + 1)));
    }
    return fields;
}

std::vector<Device> parse_device_show(std::string_view output) {
    std::vector<Device> devices;
    for (std::string_view line : lines_of(output)) {
        line = without_cr(line);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view field = field_name(line.substr(0, colon));
        const std::string value = value_or_empty(line.substr(colon + 1));
        if (field == "GENERAL.DEVICE") {
            devices.emplace_back().name = value;
        } else if (!devices.empty()) {
            apply_field(devices.back(), field, value);
        }
    }
    return devices;
}

std::vector<Connection> parse_connection_list(std::string_view output) {
    std::vector<Connection> connections;
    for (const std::string_view line : lines_of(output)) {
        const std::vector<std::string> fields = split_terse_line(line);
        if (fields.size() >= 3) connections.push_back({fields[0], fields[1], fields[2] == "yes"});
    }
    return connections;
}

std::string connection_type(std::string_view device_type) {
    if (device_type == "wifi") return "wifi";
    if (device_type == "gsm" || device_type == "cdma" || device_type == "modem") return "cellular";
    return "ethernet";
}

std::string connectivity_level(std::string_view connectivity) {
    if (connectivity == "full") return "InternetAccess";
    if (connectivity == "portal") return "ConstrainedInternetAccess";
    if (connectivity == "none") return "None";
    return "LocalAccess";  // "limited", and "unknown" while a connection is up
}

}  // namespace vistrel::nmcli
