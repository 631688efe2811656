// Helpers the parts of VistrelReceiver share (vistrel_receiver*.cpp); nothing else includes this.
#pragma once

#include <string>
#include <vector>

#include "core/interfaces.hpp"

namespace vistrel {
namespace {

inline long long truncated(double value) { return static_cast<long long>(value); }

inline std::string joined_or_none(const std::vector<std::string>& addresses) {
    if (addresses.empty()) return "none";
    std::string out;
    for (const auto& address : addresses) out += (out.empty() ? "" : ",") + address;
    return out;
}

inline std::vector<std::string> addresses_of(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> out;
    out.reserve(interfaces.size());
    for (const auto& entry : interfaces) out.push_back(entry.address);
    return out;
}

}  // namespace
}  // namespace vistrel
