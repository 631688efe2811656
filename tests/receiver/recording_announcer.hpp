// A stand-in for the receiver's mDNS announcer: binds nothing, records what the receiver asked of
// it, and can be told to refuse or to take another instance name (as after a conflict).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "receiver/mdns/service_records.hpp"
#include "receiver/vistrel_receiver.hpp"

namespace vistrel::testing {

class AnnouncementLog {
public:
    // "open a,b", "register <full name>", "unregister", "close", in call order.
    std::vector<std::string> events() const {
        std::lock_guard guard(_lock);
        return _events;
    }
    std::optional<mdns::ServiceInfo> last_registered() const {
        std::lock_guard guard(_lock);
        return _last;
    }
    // Opening an announcer throws from now on (an address that cannot be bound).
    void refuse(bool value) {
        std::lock_guard guard(_lock);
        _refuse = value;
    }
    // Registrations end under "<label> (2)", as after a name conflict.
    void take_second_name(bool value) {
        std::lock_guard guard(_lock);
        _second_name = value;
    }
    AnnouncerFactory factory() {
        return [this](const std::vector<std::string>& addresses) -> std::unique_ptr<ServiceAnnouncer> {
            std::string joined;
            for (const auto& address : addresses) joined += (joined.empty() ? "" : ",") + address;
            std::lock_guard guard(_lock);
            if (_refuse) throw std::runtime_error("Cannot assign requested address");
            _events.push_back("open " + joined);
            return std::make_unique<Announcer>(*this);
        };
    }

private:
    class Announcer final : public ServiceAnnouncer {
    public:
        explicit Announcer(AnnouncementLog& log) : _log(log) {}
        std::string register_service(const mdns::ServiceInfo& info) override {
            std::lock_guard guard(_log._lock);
            const std::string label = _log._second_name ? info.instance_label + " (2)" : info.instance_label;
            _name = label + "." + info.service_type;
            _log._events.push_back("register " + _name);
            _log._last = info;
            return _name;
        }
        void unregister_service() override {
            std::lock_guard guard(_log._lock);
            _name.clear();
            _log._events.push_back("unregister");
        }
        void set_companions(std::vector<mdns::ServiceInfo> companions) override {
            std::lock_guard guard(_log._lock);
            std::string types;
            for (const auto& companion : companions) types += " " + companion.service_type;
            _log._events.push_back("companions" + types);
        }
        void close() override {
            std::lock_guard guard(_log._lock);
            _log._events.push_back("close");
        }
        std::string registered_name() const override {
            std::lock_guard guard(_log._lock);
            return _name;
        }

    private:
        AnnouncementLog& _log;
        std::string _name;  // guarded by _log._lock
    };

    mutable std::mutex _lock;  // guards everything below and each announcer's name
    std::vector<std::string> _events;
    std::optional<mdns::ServiceInfo> _last;
    bool _refuse = false;
    bool _second_name = false;
};

}  // namespace vistrel::testing
