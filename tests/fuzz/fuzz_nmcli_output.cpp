// NetworkManager's terse output (connection names come from the network: a Wi-Fi connection is
// usually named after the SSID an access point chose), read by every nmcli parser.
// Properties: unescaping never makes a line's fields longer than the line; no parser faults.
#include <algorithm>

#include "fuzz/fuzz_support.hpp"
#include "network_tools/nmcli_output.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output = fuzz::as_text(data, size);
    const std::string_view first_line = output.substr(0, std::min(output.find('\n'), output.size()));
    std::size_t field_bytes = 0;
    for (const std::string& field : nmcli::split_terse_line(first_line)) field_bytes += field.size();
    fuzz::require(field_bytes <= first_line.size(), "unescaped fields are no longer than the line");

    nmcli::parse_fields(output);
    nmcli::parse_connection_list(output);
    for (const nmcli::Device& device : nmcli::parse_device_show(output)) nmcli::connection_type(device.type);
    return 0;
}
