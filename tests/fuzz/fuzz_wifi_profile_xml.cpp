// A Wi-Fi profile as `netsh wlan export profile ... key=clear` writes it, read for its name and
// key with element names matched by their local name in any namespace.
// Property: any bytes either parse or give nothing, without a fault.
#include "fuzz/fuzz_support.hpp"
#include "network_tools/wifi_profile.hpp"

using namespace vistrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    network_tools::parse_exported_profile(fuzz::as_text(data, size));
    return 0;
}
