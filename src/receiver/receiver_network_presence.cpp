// VistrelReceiver: the network presence (mDNS announcement, network monitor, rename).
#include "receiver/vistrel_receiver.hpp"
#include "receiver/vistrel_receiver_parts.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include <boost/asio/socket_base.hpp>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/settings_store.hpp"
#include "core/text.hpp"
#include "platform/socket_wait.hpp"
#include "platform/uninheritable.hpp"
#include "player/player_hub.hpp"
#include "receiver/mdns/mdns_responder.hpp"
#include "receiver/protocol.hpp"
#include "receiver/sender_connection.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace vistrel {
namespace {

// Python's list form: ['a', 'b'].
std::string quoted_list(const std::vector<std::string>& addresses) {
    std::string out = "[";
    // The opening bracket already makes the size 1, so a larger size means an address has been
    // written and a comma is needed. No addresses give [].
    for (const auto& address : addresses) out += (out.size() > 1 ? ", '" : "'") + address + "'";
    return out + "]";
}

bool is_ascii(std::string_view text) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // comparison.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Adapts the mDNS responder to the announcer interface the receiver holds. The responder starts in
// the constructor, so a failed start throws before an announcer exists, and _register_mdns handles
// it as a failed registration.
class MdnsAnnouncer final : public ServiceAnnouncer {
public:
    explicit MdnsAnnouncer(const std::vector<std::string>& addresses) : _responder(addresses) { _responder.start(); }
    std::string register_service(const mdns::ServiceInfo& info) override { return _responder.register_service(info); }
    void unregister_service() override { _responder.unregister_service(); }
    void set_companions(std::vector<mdns::ServiceInfo> companions) override {
        _responder.set_companions(std::move(companions));
    }
    void close() override { _responder.close(); }
    std::string registered_name() const override { return _responder.registered_name(); }

private:
    mdns::MdnsResponder _responder;
};

}  // namespace

// The caller owns the returned announcer, which has already been started.
std::unique_ptr<ServiceAnnouncer> open_mdns_announcer(const std::vector<std::string>& addresses) {
    return std::make_unique<MdnsAnnouncer>(addresses);
}

// ---- Announcement ------------------------------------------------------------------------------

// The first registration at start takes _network_lock too: a rename or a self-check may already
// be running on another thread, and the handles must change under the lock they are read under.
void VistrelReceiver::_register_mdns() {
    // _unregister_mdns and _publish_network_status lock the same mutex while this method holds it,
    // so _network_lock has to be recursive.
    std::lock_guard guard(_network_lock);
    // Once stopping, shutdown withdraws (or has withdrawn) the announcement; nothing may follow it.
    if (_stop_event.is_set()) return;
    // Without an address no announcer is opened, and the screen shows that the receiver is waiting
    // for a network.
    if (_addresses.empty()) {
        log::warning("No usable IPv4 interface available for mDNS");
        _publish_network_status();
        return;
    }
    try {
        // Built inside the try because a non-ASCII TXT value throws, and that must end in the
        // failure status below.
        _service_info = _service_record();
        _mdns_responder = _options.open_announcer(_addresses);
        // A newly opened announcer knows no companions, so the remembered list is handed over
        // before the main service is registered.
        if (!_companion_services.empty()) _mdns_responder->set_companions(_companion_services);
        const std::string name = _mdns_responder->register_service(*_service_info);
        log::info("mDNS registered addresses=%s service=%s", quoted_list(_addresses), name);
    } catch (const std::exception&) {
        log::error_with_cause("mDNS registration failed");
        // The announcer may already be open when registration throws, so it is closed and both
        // handles are cleared. The return then keeps the waiting status from replacing the error.
        _unregister_mdns();
        _publish_announcement_failure();
        return;
    }
    _publish_network_status();
}

mdns::ServiceInfo VistrelReceiver::_service_record() {
    const std::string machine_id = _settings.machine_id();
    const std::string quality = _settings.quality();
    // TXT values travel as ASCII; a hand-edited id that is not fails the registration.
    if (!is_ascii(machine_id) || !is_ascii(quality)) throw mdns::MdnsError("TXT property is not ASCII");
    mdns::ServiceInfo info;
    // The visible label comes from the receiver name, which is why a rename has to register again.
    // The host name comes from the computer name and ends in a dot as a full DNS name: PC1 becomes
    // PC1.local.
    info.instance_label = _receiver_name;
    info.host_name = _computer_name + ".local.";
    info.port = _options.video_port;
    info.addresses = _addresses;
    info.properties = {{"v", std::to_string(protocol::PROTOCOL_VERSION)},
                       {"id", machine_id},
                       {"codec", std::string(protocol::CODEC)},
                       {"quality", quality}};
    return info;
}

void VistrelReceiver::set_companion_services(std::vector<mdns::ServiceInfo> services) {
    std::lock_guard guard(_network_lock);
    std::string types;
    // Collected for the log before the list is moved away below.
    for (const auto& service : services) types += (types.empty() ? "" : ",") + service.service_type;
    log::info("mDNS companion services=%s", types.empty() ? "none" : types);
    _companion_services = std::move(services);
    // With no announcer open, the list waits in _companion_services until _register_mdns passes it
    // on.
    if (_mdns_responder) run_safely([&] { _mdns_responder->set_companions(_companion_services); });
}

void VistrelReceiver::_unregister_mdns() {
    std::lock_guard guard(_network_lock);
    // Both handles are cleared before anything can fail, so none is left stale.
    std::unique_ptr<ServiceAnnouncer> responder = std::move(_mdns_responder);
    std::optional<mdns::ServiceInfo> info = std::move(_service_info);
    // Moving from an optional leaves it engaged with a moved-from value, so _service_info needs
    // its explicit reset to read as empty.
    _mdns_responder.reset();
    _service_info.reset();
    // Nothing is open, so calling this again, or before a first registration, does nothing.
    if (!responder) return;
    // Withdrawing needs a responder that is still open, so it comes before close. The record is
    // missing when building it failed, and then there is nothing to withdraw.
    if (info) run_safely([&responder] { responder->unregister_service(); });
    run_safely([&responder] { responder->close(); });
}

void VistrelReceiver::_publish_network_status() {
    std::lock_guard guard(_network_lock);
    if (!_arbiter.owner().empty()) return;  // the session's own status stays on screen
    ReceiverStatus status;
    status.state = "waiting";
    status.quality = _settings.quality();
    if (_addresses.empty()) {
        status.title = "正在等待网络";
        status.detail = "连接 Wi-Fi、网线或开启电脑热点后，Tavrin会自动刷新";
    } else {
        status.title = "等待设备连接";
        // The first hotspot interface found decides the text; its address is shown so that the
        // user can recognise the network.
        const auto hotspot = std::find_if(_interfaces.begin(), _interfaces.end(),
                                          [](const InterfaceAddress& entry) { return entry.is_hotspot; });
        status.detail = hotspot != _interfaces.end()
                            ? "热点已就绪（" + hotspot->address + "）；在设备上选择“" + _receiver_name + "”"
                            : "Android 与 Apple 设备均选择“" + _receiver_name + "”";
    }
    _player_hub.set_status(status);
}

// Shown even while a session owns the display.
void VistrelReceiver::_publish_announcement_failure() {
    ReceiverStatus status;
    status.state = "error";
    status.title = "无法广播这台电脑";
    status.detail = "请检查 Windows 防火墙的局域网权限";
    status.quality = _settings.quality();
    _player_hub.set_status(status);
}

// ---- Network monitor and rename ----------------------------------------------------------------

void VistrelReceiver::_monitor_network() {
    // Holds a changed fingerprint seen in one poll. The change is applied when the next successful
    // poll sees the same one, so an interface that flickers does not cause a new registration.
    std::optional<InterfaceFingerprint> pending;
    bool failing = false;
    // The wait is both the poll interval and the way out: it returns true once the stop event is
    // set.
    while (!_stop_event.wait_for(_options.network_poll_interval)) {
        std::vector<InterfaceAddress> interfaces;
        try {
            interfaces = _options.list_interfaces();
            failing = false;
        } catch (const std::exception&) {
            // This poll saw nothing: it neither confirms nor resets a pending change. Logged once
            // per run of failures, not every second.
            if (!failing) log::write_with_cause(log::Level::Warning, "Network enumeration failed", std::current_exception());
            failing = true;
            continue;
        }
        InterfaceFingerprint seen = _interface_fingerprint(interfaces);
        bool unchanged = false;
        {
            // _interfaces can be replaced under this lock by another thread, so the comparison
            // holds it, but the enumeration above does not.
            std::lock_guard guard(_network_lock);
            unchanged = seen == _interface_fingerprint(_interfaces);
        }
        if (unchanged) {
            // The network is back to the applied state, so a half-confirmed change is forgotten.
            // Going from A to B and back to A applies nothing.
            pending.reset();
        } else if (pending != seen) {
            // An empty pending differs from every fingerprint, so a first sighting lands here.
            // Seeing B and then C also restarts the confirmation with C.
            pending = std::move(seen);
        } else {
            pending.reset();
            _apply_network_interfaces(interfaces);
        }
    }
}

bool VistrelReceiver::_apply_network_interfaces(const std::vector<InterfaceAddress>& interfaces) {
    std::vector<std::string> old_addresses;
    std::vector<std::string> new_addresses;
    std::string name;
    {
        std::lock_guard guard(_network_lock);
        // Checked again under the lock, because the caller released it after its own comparison
        // and the same change may have been applied since.
        if (_interface_fingerprint(interfaces) == _interface_fingerprint(_interfaces)) return false;
        old_addresses = _addresses;
        // The old announcement is withdrawn before the lists change, and the new one is registered
        // after, because _register_mdns reads _addresses. One lock over the whole sequence keeps a
        // rename from slipping in between.
        _unregister_mdns();
        _interfaces = interfaces;
        _addresses = addresses_of(interfaces);
        _register_mdns();
        // Copied so that the log and the handler below can run without the lock.
        new_addresses = _addresses;
        name = _receiver_name;
    }
    log::info("Network changed old=%s new=%s", joined_or_none(old_addresses), joined_or_none(new_addresses));
    _notify_discovery_change(new_addresses, name);
    return true;
}

VistrelReceiver::InterfaceFingerprint VistrelReceiver::_interface_fingerprint(
    const std::vector<InterfaceAddress>& interfaces) {
    // Entries keep their order, so the same interfaces listed in another order count as a change.
    // A missing broadcast address is treated like an empty one.
    InterfaceFingerprint fingerprint;
    fingerprint.reserve(interfaces.size());
    for (const auto& entry : interfaces)
        fingerprint.push_back({entry.name, entry.address, entry.netmask, entry.broadcast.value_or("")});
    return fingerprint;
}

void VistrelReceiver::_notify_discovery_change(const std::vector<std::string>& addresses,
                                               const std::string& receiver_name) {
    DiscoveryChangeHandler handler;
    {
        // The handler is copied and then called outside the lock, so it may take its time or lead
        // to a handler change without deadlock.
        std::lock_guard guard(_handler_lock);
        handler = _discovery_change_handler;
    }
    if (!handler) return;
    try {
        handler(addresses, receiver_name);
    } catch (...) {
        // An escaping exception would end the polling loop in _monitor_network, or make a finished
        // rename look failed to its caller.
        log::error_with_cause("Discovery change handler failed");
    }
}

std::string VistrelReceiver::set_receiver_name(std::string_view value) {
    const std::string name = normalize_receiver_name(value);
    std::vector<std::string> addresses;
    {
        std::lock_guard guard(_network_lock);
        // Compared after normalization, so an input that normalizes to the present name causes no
        // write, no new announcement and no notification.
        if (name == _receiver_name) return name;
        _settings.set_receiver_name(name);  // first: a failed write changes nothing
        _receiver_name = name;
        // Registering again publishes the new label. A failure there is caught inside
        // _register_mdns and shown as a status, so the rename itself still stands.
        _unregister_mdns();
        _register_mdns();
        addresses = _addresses;
    }
    log::info("Receiver name changed to %s", name);
    // Called after the lock is released, so the handler cannot block network changes on other
    // threads.
    _notify_discovery_change(addresses, name);
    return name;
}

}  // namespace vistrel
