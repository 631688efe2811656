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

VistrelReceiver::VistrelReceiver(PlayerHub& player_hub, SettingsStore& settings, SessionArbiter& arbiter,
                                 ConnectionApprovalManager& approval_manager, ReceiverOptions options)
    : _player_hub(player_hub),
      _settings(settings),
      _arbiter(arbiter),
      _approval_manager(approval_manager),
      _options(std::move(options)),
      _computer_name(safe_computer_name()),
      _receiver_name(settings.receiver_name()),
      _interfaces(_options.list_interfaces()),
      _addresses(addresses_of(_interfaces)),
      _discovery(_stop_event, [this] { return discovery_line(); }, _options.bind_address, _options.discovery_port) {
    _player_hub.set_event_handler([this](const Json& event) { return on_player_event(event); });
}

VistrelReceiver::~VistrelReceiver() {
    shutdown();
    for (std::thread* thread : {&_monitor_thread, &_discovery_thread, &_video_thread, &_hub_thread})
        if (thread->joinable()) thread->join();
    _reap_client_threads(true);
}

void VistrelReceiver::start() {
    if (_started.exchange(true)) return;
    log::info("Starting receiver computer=%s addresses=%s video_port=%s", receiver_name(), joined_or_none(addresses()),
              _options.video_port);
    _hub_thread = start_named_thread("VistrelWebSocket", [this] { _player_hub.serve(_stop_event); });
    _video_thread = start_named_thread("VistrelVideo", [this] { _serve_video(); });
    _discovery_thread = start_named_thread("VistrelDiscovery", [this] { _discovery.serve(); });
    _register_mdns();
    _monitor_thread = start_named_thread("VistrelNetworkMonitor", [this] { _monitor_network(); });
}

void VistrelReceiver::shutdown() {
    if (!_stop_event.test_and_set()) return;
    log::info("Shutting down receiver");
    {
        std::lock_guard guard(_active_lock);
        if (_active_connection) _active_connection->shutdown_both();
        _active_connection.reset();
    }
    {
        std::lock_guard guard(_server_lock);
        if (_server_socket) {
            boost::system::error_code ignored;
            _server_socket->close(ignored);
            _video_listening = false;
        }
    }
    {
        // Every other connection ends now too, whatever its phase; one waiting for the user
        // notices the stop event within a moment and still tells its sender DENIED. A client
        // registered after this finds the event set.
        std::lock_guard guard(_clients_lock);
        for (const auto& entry : _client_threads)
            if (!entry.client->deciding.load()) entry.client->connection->shutdown_both();
    }
    _discovery.shutdown();
    _player_hub.shutdown();
    _unregister_mdns();
}

bool VistrelReceiver::disconnect_active() {
    std::lock_guard guard(_active_lock);
    if (!_active_connection) return false;
    _active_connection->shutdown_both();
    return true;
}

std::string VistrelReceiver::discovery_line() {
    std::lock_guard guard(_network_lock);
    return protocol::discovery_answer(_settings.machine_id(), _receiver_name, _addresses);
}

std::vector<std::string> VistrelReceiver::addresses() {
    std::lock_guard guard(_network_lock);
    return _addresses;
}

std::string VistrelReceiver::receiver_name() {
    std::lock_guard guard(_network_lock);
    return _receiver_name;
}

void VistrelReceiver::set_discovery_change_handler(DiscoveryChangeHandler handler) {
    std::lock_guard guard(_handler_lock);
    _discovery_change_handler = std::move(handler);
}

VistrelReceiver::NetworkPresence VistrelReceiver::network_presence() {
    std::lock_guard guard(_network_lock);
    return {_addresses, _mdns_responder && _service_info, _receiver_name};
}

std::string VistrelReceiver::display_owner() const { return _arbiter.owner(); }

bool VistrelReceiver::is_announced() {
    std::lock_guard guard(_network_lock);
    return _mdns_responder && _service_info;
}

std::string VistrelReceiver::announced_name() {
    std::lock_guard guard(_network_lock);
    return _mdns_responder ? _mdns_responder->registered_name() : std::string();
}

}  // namespace vistrel
