// Helpers the parts of VistrelReceiver share (vistrel_receiver*.cpp); nothing else includes this.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/interfaces.hpp"
#include "receiver/sender_connection.hpp"
#include "receiver/vistrel_receiver.hpp"

namespace vistrel {

// One accepted connection as the accept loop and shutdown see it.
struct VistrelReceiver::Client {
    explicit Client(std::shared_ptr<SenderConnection> accepted) : connection(std::move(accepted)) {}
    const std::shared_ptr<SenderConnection> connection;
    std::atomic<bool> settled{false};  // a session now, or ended: no longer counts against the caps
    std::atomic<bool> deciding{false};  // waits for the user; shutdown abandons the wait instead
    std::atomic<bool> done{false};     // its thread has finished
    bool evicted = false;  // closed to make room for a newer connection; under _clients_lock
};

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
