// The AirPlay server's reported services as companions of the receiver's mDNS record: what the
// application hands from the AirPlay manager to the receiver. Pure; any thread.
#pragma once

#include <vector>

#include "airplay/airplay_events.hpp"
#include "receiver/mdns/service_records.hpp"

namespace vistrel {

inline std::vector<mdns::ServiceInfo> companion_services(const std::vector<AirPlayService>& services) {
    std::vector<mdns::ServiceInfo> companions;
    for (const auto& service : services) {
        mdns::ServiceInfo companion;
        companion.service_type = service.service_type;
        companion.port = service.port;
        companion.label_prefix = service.label_prefix;
        companion.properties = service.properties;
        companions.push_back(std::move(companion));
    }
    return companions;
}

}  // namespace vistrel
