#include "network_tools/network_manager_tools.hpp"

#include <algorithm>
#include <system_error>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace vistrel {
namespace {

using network_tools::ErrorSource;
using Arguments = std::vector<std::string>;

#ifdef _WIN32
constexpr char PATH_SEPARATOR = ';';
#else
constexpr char PATH_SEPARATOR = ':';
#endif

const Arguments CONNECTIVITY_QUERY{"-t", "-f", "CONNECTIVITY", "general"};
const Arguments DEVICE_QUERY{"-t", "-e", "no", "-f",
                             "GENERAL.DEVICE,GENERAL.TYPE,GENERAL.STATE,GENERAL.CONNECTION,GENERAL.CON-UUID,"
                             "IP4.ADDRESS,IP4.GATEWAY,WIFI-PROPERTIES.AP",
                             "device", "show"};
const Arguments CONNECTION_LIST{"-t", "-f", "UUID,TYPE,ACTIVE", "connection", "show"};
constexpr const char* WIFI_CONNECTION_TYPE = "802-11-wireless";
constexpr const char* SSID_FIELD = "802-11-wireless.ssid";
constexpr const char* MODE_FIELD = "802-11-wireless.mode";
constexpr const char* PSK_FIELD = "802-11-wireless-security.psk";

// Untranslated values ("yes", state names) whatever the user's language.
const platform::Environment NMCLI_ENVIRONMENT{{"LC_ALL", "C.UTF-8"}};

Arguments connection_show(const std::string& fields, const std::string& by, const std::string& id, bool secrets) {
    Arguments arguments;
    if (secrets) arguments.push_back("-s");
    arguments.insert(arguments.end(), {"-t", "-e", "no", "-f", fields, "connection", "show", by, id});
    return arguments;
}

bool is_executable_file(const fs::path& file) {
    std::error_code error;
    const fs::file_status status = fs::status(file, error);
    if (error || !fs::is_regular_file(status)) return false;
    constexpr fs::perms EXECUTE = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (status.permissions() & EXECUTE) != fs::perms::none;
}

std::string first_line(const std::string& output) { return text::trim(output.substr(0, output.find('\n'))); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

const nmcli::Device* internet_device(const std::vector<nmcli::Device>& devices) {
    for (const nmcli::Device& device : devices)
        if (device.state == nmcli::DEVICE_ACTIVATED && !device.gateway.empty()) return &device;
    return nullptr;
}

// An address that is not link-local, or null.
Json usable_address(const nmcli::Device& device) {
    for (const std::string& address : device.ipv4)
        if (!starts_with(address, "169.254.")) return address;
    return nullptr;
}

bool has_connection(const nmcli::Device& device) {
    return !device.connection_uuid.empty() && device.state >= nmcli::DEVICE_PREPARING &&
           device.state <= nmcli::DEVICE_DEACTIVATING;
}

}  // namespace

std::optional<fs::path> find_on_path(std::string_view program) {
    const std::string path = env_value("PATH");
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(PATH_SEPARATOR, start), path.size());
        const std::string folder = path.substr(start, end - start);
        if (!folder.empty() && is_executable_file(fs::path(folder) / program)) return fs::path(folder) / program;
        start = end + 1;
    }
    return std::nullopt;
}

NetworkManagerTools::NetworkManagerTools(Options options)
    : _options(std::move(options)) {}

std::optional<NetworkManagerTools::Run> NetworkManagerTools::_try_run(const Arguments& arguments,
                                                                      std::chrono::milliseconds timeout) const {
    const std::optional<fs::path> program = _options.nmcli.empty() ? find_on_path("nmcli") : _options.nmcli;
    if (!program) return std::nullopt;
    platform::ProcessOptions process_options;
    process_options.extra_environment = NMCLI_ENVIRONMENT;
    platform::ToolResult result;
    try {
        result = platform::run_tool(*program, arguments, process_options, timeout);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (result.timed_out) return std::nullopt;
    return Run{result.exit_code, network_tools::tool_text(result.output), network_tools::tool_text(result.error_output)};
}

NetworkManagerTools::Run NetworkManagerTools::_run(const Arguments& arguments, std::chrono::milliseconds timeout) const {
    if (_options.nmcli.empty() && !find_on_path("nmcli")) throw NetworkToolError(network_text::NM_MISSING);
    std::optional<Run> run = _try_run(arguments, timeout);
    if (!run) throw NetworkToolError(network_text::NM_UNAVAILABLE);
    if (run->exit_code == NMCLI_NOT_RUNNING) throw NetworkToolError(network_text::NM_NOT_RUNNING);
    return std::move(*run);
}

std::string NetworkManagerTools::_query(const Arguments& arguments, ErrorSource source) const {
    Run run = _run(arguments, _options.query_timeout);
    if (run.exit_code == 0) return std::move(run.output);
    const std::string line = network_tools::last_error_line(run.output, run.error_output, source);
    throw NetworkToolError(line.empty() ? network_text::NM_ERROR : line);
}

std::map<std::string, std::string> NetworkManagerTools::_wifi_settings(const std::string& uuid) const {
    const Run run = _run(connection_show(std::string(SSID_FIELD) + "," + MODE_FIELD, "uuid", uuid, false),
                         _options.query_timeout);
    if (run.exit_code != 0) return {};  // gone meanwhile
    return nmcli::parse_fields(run.output);
}

std::vector<nmcli::Device> NetworkManagerTools::_devices() const { return nmcli::parse_device_show(_query(DEVICE_QUERY)); }

NetworkManagerTools::Hotspot NetworkManagerTools::_hotspot(const std::vector<nmcli::Device>& devices,
                                                           const nmcli::Device* internet) const {
    for (const nmcli::Device& device : devices) {
        if (device.type != "wifi" || &device == internet || !has_connection(device)) continue;
        auto settings = _wifi_settings(device.connection_uuid);
        if (settings[MODE_FIELD] != "ap") continue;
        const char* state = device.state == nmcli::DEVICE_ACTIVATED ? "On" : "InTransition";
        return {true, state, settings[SSID_FIELD], device.name, device.connection_uuid, device.ipv4};
    }
    for (const nmcli::Device& device : devices) {
        if (device.type != "wifi" || &device == internet || !device.ap_capable) continue;
        if (device.state < nmcli::DEVICE_DISCONNECTED) continue;  // unmanaged or unavailable
        const Run saved = _run(connection_show(SSID_FIELD, "id", NM_HOTSPOT_CONNECTION, false), _options.query_timeout);
        const std::string ssid = saved.exit_code == 0 ? nmcli::parse_fields(saved.output)[SSID_FIELD] : "";
        return {true, "Off", ssid, device.name, "", {}};
    }
    return {};
}

Json NetworkManagerTools::get_network_status() {
    const std::string connectivity = first_line(_query(CONNECTIVITY_QUERY));
    const std::vector<nmcli::Device> devices = _devices();
    const nmcli::Device* internet = internet_device(devices);
    const Hotspot hotspot = _hotspot(devices, internet);

    Json status = Json::object();
    status["connected"] = internet != nullptr;
    if (internet) {
        std::string ssid;
        if (internet->type == "wifi" && !internet->connection_uuid.empty())
            ssid = _wifi_settings(internet->connection_uuid)[SSID_FIELD];
        status["connectionType"] = nmcli::connection_type(internet->type);
        status["networkName"] = ssid.empty() ? internet->connection : ssid;
        status["interfaceName"] = internet->name;
        status["ipAddress"] = usable_address(*internet);
        status["connectivity"] = nmcli::connectivity_level(connectivity);
    } else {
        status["connectionType"] = "none";
        status["networkName"] = "";
        status["interfaceName"] = "";
        status["ipAddress"] = "";
        status["connectivity"] = "None";
    }
    status["hotspotAvailable"] = hotspot.available;
    status["hotspotState"] = hotspot.state;
    status["hotspotSsid"] = hotspot.ssid;
    status["hotspotClients"] = 0;
    status["hotspotMaxClients"] = 0;
    return _options.fallback.complete(std::move(status));
}

std::string NetworkManagerTools::get_wifi_password(std::string_view ssid) {
    const std::string name = network_tools::checked_wifi_name(ssid);
    const auto run = [this](const Arguments& arguments) {
        std::optional<Run> result = _try_run(arguments, _options.wifi_key_timeout);
        if (!result) throw NetworkToolError(network_text::WIFI_CONFIG_UNREADABLE);
        return std::move(*result);
    };
    const Run list = run(CONNECTION_LIST);
    if (list.exit_code != 0) throw NetworkToolError(network_text::WIFI_CONFIG_UNREADABLE);

    // Saved Wi-Fi connections, the active ones first; secrets are asked only of the one that matches.
    std::vector<nmcli::Connection> connections = nmcli::parse_connection_list(list.output);
    std::erase_if(connections, [](const auto& connection) { return connection.type != WIFI_CONNECTION_TYPE; });
    std::stable_partition(connections.begin(), connections.end(), [](const auto& connection) { return connection.active; });
    for (const nmcli::Connection& connection : connections) {
        const Run shown = run(connection_show(std::string(SSID_FIELD) + "," + MODE_FIELD, "uuid", connection.uuid, false));
        auto settings = nmcli::parse_fields(shown.output);
        if (shown.exit_code != 0 || settings[SSID_FIELD] != name || settings[MODE_FIELD] == "ap") continue;
        const Run secret = run(connection_show(PSK_FIELD, "uuid", connection.uuid, true));
        if (secret.exit_code != 0) throw NetworkToolError(network_text::WIFI_KEY_REFUSED);
        std::string key = nmcli::parse_fields(secret.output)[PSK_FIELD];
        if (!key.empty()) return key;
    }
    throw NetworkToolError(network_text::WIFI_KEY_MISSING);
}

HotspotCredentials NetworkManagerTools::get_hotspot_password() {
    const std::vector<nmcli::Device> devices = _devices();
    const Hotspot hotspot = _hotspot(devices, internet_device(devices));
    const bool active = !hotspot.connection_uuid.empty();
    const Arguments arguments =
        connection_show(std::string(SSID_FIELD) + "," + PSK_FIELD, active ? "uuid" : "id",
                        active ? hotspot.connection_uuid : std::string(NM_HOTSPOT_CONNECTION), true);
    const Run run = _run(arguments, _options.query_timeout);
    if (run.exit_code != 0) {
        if (!active) throw NetworkToolError(network_text::NM_NO_HOTSPOT_CONFIG);
        // The standard output would hold the passphrase: the message comes from the error output.
        const std::string line = network_tools::last_error_line(run.output, run.error_output, ErrorSource::ErrorOutputOnly);
        throw NetworkToolError(line.empty() ? network_text::NM_ERROR : line);
    }
    auto fields = nmcli::parse_fields(run.output);
    if (fields[PSK_FIELD].empty()) throw NetworkToolError(network_text::NM_NO_HOTSPOT_PASSWORD);
    return {fields[SSID_FIELD], fields[PSK_FIELD]};
}

NetworkManagerTools::Run NetworkManagerTools::_switch_hotspot(bool enabled, const Hotspot& hotspot) const {
    const bool active = !hotspot.connection_uuid.empty();
    if (enabled == active) return {};  // already as asked
    if (enabled && !hotspot.available) throw NetworkToolError(network_text::NM_NO_HOTSPOT_DEVICE);
    Arguments arguments{"-w", std::to_string(_options.hotspot_wait.count())};
    if (enabled)
        arguments.insert(arguments.end(),
                         {"device", "wifi", "hotspot", "ifname", hotspot.device, "con-name", NM_HOTSPOT_CONNECTION});
    else
        arguments.insert(arguments.end(), {"connection", "down", "uuid", hotspot.connection_uuid});
    Run run = _run(arguments, _options.hotspot_switch_timeout);
    if (run.exit_code == NMCLI_TIMED_OUT) throw NetworkToolError(network_text::HOTSPOT_TIMED_OUT);
    return run;
}

NetworkManagerTools::Run NetworkManagerTools::_readdress_hotspot(const Hotspot& hotspot) const {
    const Run modify = _run({"connection", "modify", "uuid", hotspot.connection_uuid, "ipv4.method", "shared",
                             "ipv4.addresses", NM_HOTSPOT_IPV4_SETTING},
                            _options.query_timeout);
    if (modify.exit_code != 0) return modify;
    Run up = _run({"-w", std::to_string(_options.hotspot_wait.count()), "connection", "up", "uuid",
                   hotspot.connection_uuid},
                  _options.hotspot_switch_timeout);
    if (up.exit_code == NMCLI_TIMED_OUT) throw NetworkToolError(network_text::HOTSPOT_TIMED_OUT);
    return up;
}

Json NetworkManagerTools::set_hotspot(bool enabled) {
    const std::vector<nmcli::Device> before = _devices();
    Run run = _switch_hotspot(enabled, _hotspot(before, internet_device(before)));
    std::vector<nmcli::Device> after = _devices();
    Hotspot hotspot = _hotspot(after, internet_device(after));
    if (enabled && run.exit_code == 0 && !hotspot.connection_uuid.empty() &&
        std::find(hotspot.addresses.begin(), hotspot.addresses.end(), NM_HOTSPOT_ADDRESS) == hotspot.addresses.end()) {
        run = _readdress_hotspot(hotspot);
        after = _devices();
        hotspot = _hotspot(after, internet_device(after));
    }

    Json operation = Json::object();
    operation["success"] = run.exit_code == 0;
    operation["status"] = run.exit_code == 0 ? "Success" : "Failed";
    // nmcli may print a new hotspot's passphrase on its standard output: never the message.
    const std::string error = network_tools::last_error_line(run.output, run.error_output, ErrorSource::ErrorOutputOnly);
    operation["error"] = error.empty() ? Json(nullptr) : Json(error);
    operation["state"] = hotspot.state;
    operation["ssid"] = hotspot.ssid;
    operation["clients"] = 0;
    operation["maxClients"] = 0;
    network_tools::require_hotspot_success(operation);
    return operation;
}

}  // namespace vistrel
