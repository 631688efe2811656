#include "receiver/mdns/mdns_responder.hpp"

#include <algorithm>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/unicast.hpp>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "core/errors.hpp"
#include "core/interfaces.hpp"
#include "platform/network_interfaces.hpp"
#include "platform/uninheritable.hpp"

namespace vistrel::mdns {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;

constexpr int MDNS_HOPS = 255;
constexpr int PROBE_COUNT = 3;
constexpr auto PROBE_INTERVAL = 250ms;
constexpr auto ANNOUNCE_INTERVAL = 1s;
constexpr auto TIE_BREAK_WAIT = 1s;
// Generous bound on a registration: 15 conflicts at about a second each, plus tie-break waits.
constexpr auto REGISTRATION_DEADLINE = 60s;
constexpr auto MULTICAST_INTERVAL = 1s;        // per record
constexpr auto PROBE_ANSWER_INTERVAL = 250ms;  // per record, when answering a probe
constexpr auto UNICAST_INTERVAL = 1s;          // per record and asker
constexpr std::size_t RECEIVE_BUFFER_BYTES = 9216;
constexpr auto RECEIVE_ERROR_PAUSE = 20ms;

// A socket option Boost.Asio does not name: one value of type T at (Level, Name).
template <int Level, int Name, class T>
class RawOption {
public:
    explicit RawOption(T value) : _value(value) {}
    template <class Protocol>
    int level(const Protocol&) const { return Level; }
    template <class Protocol>
    int name(const Protocol&) const { return Name; }
    template <class Protocol>
    const T* data(const Protocol&) const { return &_value; }
    template <class Protocol>
    std::size_t size(const Protocol&) const { return sizeof(_value); }

private:
    T _value;
};

#if defined(IP_MULTICAST_ALL)
// Linux delivers a group's datagrams to every socket bound to the port unless this is off; with it
// off the socket hears the group only on the interfaces it joined, i.e. on our addresses.
using MulticastAll = RawOption<IPPROTO_IP, IP_MULTICAST_ALL, int>;
#endif
#if defined(_WIN32)
// Windows does not wake a blocked datagram receive on shutdown; a receive time-out (milliseconds)
// bounds how long the receive thread takes to notice close().
using ReceiveTimeout = RawOption<SOL_SOCKET, SO_RCVTIMEO, DWORD>;
#endif

std::vector<std::uint8_t> encoded(const DnsMessage& message) {
    try {
        return encode_message(message);
    } catch (const DnsError& error) {
        log::debug("mDNS message cannot be encoded: %s", error.what());
        return {};
    }
}

}  // namespace

MdnsResponder::MdnsResponder(std::vector<std::string> addresses, std::uint16_t port, std::string group)
    : _address_texts(std::move(addresses)), _port(port), _group_text(std::move(group)) {}

MdnsResponder::~MdnsResponder() {
    try {
        close();
    } catch (...) {
        // A destructor has nobody to tell; close() itself only fails when joining fails.
    }
}

void MdnsResponder::start() {
    std::lock_guard life(_life_lock);
    if (_closed || _started) throw MdnsError("mDNS responder can be started once only");
    if (_address_texts.empty()) throw MdnsError("mDNS responder needs at least one address");
    _addresses.clear();
    for (const auto& text : _address_texts) {
        const auto bytes = parse_ipv4(text);
        if (!bytes) throw MdnsError("not an IPv4 address: '" + text + "'");
        _addresses.emplace_back(*bytes);
    }
    boost::system::error_code error;
    _group = ip::udp::endpoint(ip::make_address_v4(_group_text, error), _port);
    if (error || !_group.address().is_multicast()) throw MdnsError("not an IPv4 multicast group: '" + _group_text + "'");

    _learn_subnets();
    {
        std::lock_guard send(_send_lock);
        _open_socket();
    }
    {
        std::lock_guard state(_state_lock);
        _running = true;
    }
    try {
        _receiver = start_named_thread("VistrelMdns", [this] { _receive_loop(); });
        _timer = start_named_thread("VistrelMdnsTimer", [this] { _timer_loop(); });
    } catch (const std::system_error& failure) {
        _stop_threads();
        throw OsError(failure.code(), "mDNS responder threads cannot be started");
    }
    _started = true;
}

void MdnsResponder::_open_socket() {
    boost::system::error_code error;
    const auto check = [&](const std::string& what) {
        if (!error) return;
        boost::system::error_code ignored;
        _socket.close(ignored);
        throw OsError(error, what);
    };
    platform::open_uninheritable(_socket, ip::udp::v4(), error);
    check("mDNS socket cannot be created");
    _socket.set_option(ip::udp::socket::reuse_address(true), error);
    check("mDNS socket cannot share its port");
#if defined(IP_MULTICAST_ALL)
    _socket.set_option(MulticastAll(0), error);
    check("mDNS socket cannot limit itself to its interfaces");
#endif
#if defined(_WIN32)
    _socket.set_option(ReceiveTimeout(500), error);
    check("mDNS socket cannot set its receive time-out");
#endif
    _socket.bind(ip::udp::endpoint(ip::address_v4::any(), _port), error);
    check("mDNS socket cannot bind port " + std::to_string(_port));
    for (const auto& address : _addresses) {
        _socket.set_option(ip::multicast::join_group(_group.address().to_v4(), address), error);
        // Two addresses on one interface: the second join finds the membership in place.
        if (error == boost::asio::error::address_in_use) error.clear();
        check("mDNS cannot join " + _group_text + " on " + address.to_string());
        _socket.set_option(ip::multicast::outbound_interface(address), error);
        check("mDNS cannot send from " + address.to_string());
    }
    _socket.set_option(ip::multicast::hops(MDNS_HOPS), error);
    check("mDNS socket cannot set its multicast TTL");
    _socket.set_option(ip::unicast::hops(MDNS_HOPS), error);
    check("mDNS socket cannot set its TTL");
    _socket.set_option(ip::multicast::enable_loopback(true), error);
    check("mDNS socket cannot loop back multicast");
}

// The subnet of each address as the system has it; an address it does not list (or a failed
// enumeration) counts as a subnet of its own.
void MdnsResponder::_learn_subnets() {
    std::vector<RawInterfaceAddress> entries;
    try {
        entries = platform::interface_address_entries();
    } catch (const OsError&) {
        log::debug("mDNS cannot read the subnets of its addresses");
    }
    _subnets.clear();
    for (const auto& address : _addresses) {
        Subnet subnet{address.to_uint(), 0xFFFFFFFFu};
        for (const auto& entry : entries) {
            if (entry.family != RawInterfaceAddress::Family::Ipv4 || entry.address != address.to_string() || !entry.netmask)
                continue;
            boost::system::error_code error;
            const auto mask = ip::make_address_v4(*entry.netmask, error);
            if (!error) subnet.mask = mask.to_uint();
        }
        subnet.network &= subnet.mask;
        _subnets.push_back(subnet);
    }
}

bool MdnsResponder::_on_first_subnet(const ip::address& address) const {
    if (!address.is_v4() || _subnets.empty()) return false;
    return (address.to_v4().to_uint() & _subnets.front().mask) == _subnets.front().network;
}

bool MdnsResponder::_on_our_subnets(const ip::address& address) const {
    if (!address.is_v4()) return false;
    const std::uint32_t value = address.to_v4().to_uint();
    return std::any_of(_subnets.begin(), _subnets.end(),
                       [value](const Subnet& subnet) { return (value & subnet.mask) == subnet.network; });
}

std::string MdnsResponder::register_service(const ServiceInfo& info) {
    std::unique_lock state(_state_lock);
    if (!_running) throw MdnsError("mDNS responder is not running");
    if (_phase != Phase::Idle) throw MdnsError("an mDNS instance is registered already");
    _info = info;
    _attempt = 1;
    try {
        _build_records_locked();
    } catch (const MdnsError&) {
        _reset_locked();
        throw;
    }
    _conflicts.clear();
    _tie_breaks_lost = 0;
    _renames = 0;
    _keeping_name = false;
    _failure.reset();
    _registering = true;
    _probe_again_locked(_random_between(0, 250));
    _changed.wait_for(state, REGISTRATION_DEADLINE, [this] {
        return !_running || _failure || _phase != Phase::Probing || _slowed_locked(Clock::now());
    });
    _registering = false;
    if (_running && _records &&
        (_phase == Phase::Announcing || _phase == Phase::Announced || _slowed_locked(Clock::now())))
        return _records->instance_text();
    const std::string reason = _failure      ? *_failure
                               : !_running   ? "mDNS responder closed during registration"
                               : _phase == Phase::Idle ? "mDNS registration withdrawn while probing"
                                                       : "mDNS probing did not finish in time";
    _reset_locked();
    throw MdnsError(reason);
}

void MdnsResponder::unregister_service() {
    std::lock_guard send(_send_lock);
    std::vector<Outgoing> byes;
    {
        std::lock_guard state(_state_lock);
        byes = _goodbyes_locked();
        _reset_locked();
    }
    for (const auto& bye : byes) _send_multicast(bye.bytes, bye.first_only);
}

void MdnsResponder::set_companions(std::vector<ServiceInfo> companions) {
    std::lock_guard send(_send_lock);
    std::vector<Outgoing> byes;
    {
        std::lock_guard state(_state_lock);
        if (companions == _companion_infos) return;
        for (auto& bye : _goodbyes_locked())
            if (bye.first_only) byes.push_back(std::move(bye));
        _companion_infos = std::move(companions);
        if (_records) {
            _build_companions_locked();
            // New names are probed first; only withdrawn ones need nothing more than their goodbye.
            if (!_companion_records.empty()) _probe_again_locked(_random_between(0, 250));
        }
    }
    for (const auto& bye : byes) _send_multicast(bye.bytes, true);
}

void MdnsResponder::_build_records_locked() {
    _records = make_service_records(*_info, instance_label(_info->instance_label, _attempt));
    _build_companions_locked();
}

void MdnsResponder::_build_companions_locked() {
    _companion_records.clear();
    for (const auto& companion : _companion_infos) {
        try {
            _companion_records.push_back(_companion_records_locked(companion));
        } catch (const MdnsError& error) {
            log::warning("mDNS service %s left out: %s", companion.service_type, error.what());
        }
    }
}

ServiceRecords MdnsResponder::_companion_records_locked(const ServiceInfo& companion) const {
    const std::string& prefix = companion.label_prefix;
    if (prefix.size() >= MAX_LABEL_BYTES) throw MdnsError("label prefix leaves no room for a name");
    ServiceInfo info = companion;
    info.host_name = _info->host_name;
    info.addresses = {_address_texts.front()};
    return make_service_records(info, prefix + instance_label(_info->instance_label, _attempt, MAX_LABEL_BYTES - prefix.size()));
}

std::vector<MdnsResponder::Outgoing> MdnsResponder::_goodbyes_locked() const {
    std::vector<Outgoing> byes;
    if (!_records || (_phase != Phase::Announcing && _phase != Phase::Announced)) return byes;
    byes.push_back({encoded(goodbye(*_records)), false});
    for (const auto& companion : _companion_records) byes.push_back({encoded(goodbye(companion)), true});
    return byes;
}

void MdnsResponder::close() {
    std::lock_guard life(_life_lock);
    if (_closed) return;
    _closed = true;
    if (!_started) return;
    unregister_service();
    _stop_threads();
}

void MdnsResponder::_stop_threads() {
    {
        std::lock_guard state(_state_lock);
        _running = false;
    }
    _changed.notify_all();
    {
        // Wakes the blocked receive; the receive thread then closes the socket.
        std::lock_guard send(_send_lock);
        boost::system::error_code ignored;
        _socket.shutdown(ip::udp::socket::shutdown_both, ignored);
    }
    if (_receiver.joinable()) _receiver.join();
    if (_timer.joinable()) _timer.join();
    std::lock_guard send(_send_lock);
    boost::system::error_code ignored;
    _socket.close(ignored);  // when the receive thread never ran
}

std::string MdnsResponder::registered_name() const {
    std::lock_guard state(_state_lock);
    return (_records && _phase != Phase::Idle) ? _records->instance_text() : std::string();
}

bool MdnsResponder::_is_running() const {
    std::lock_guard state(_state_lock);
    return _running;
}

void MdnsResponder::_receive_loop() {
    std::vector<std::uint8_t> buffer(RECEIVE_BUFFER_BYTES);
    while (_is_running()) {
        ip::udp::endpoint sender;
        boost::system::error_code error;
        const std::size_t size = _socket.receive_from(boost::asio::buffer(buffer), sender, 0, error);
        if (!_is_running()) break;
        if (error) {
            // One bad datagram (too long, a reset report) must not end the responder.
            log::debug("mDNS receive failed: %s", error.message());
            std::this_thread::sleep_for(RECEIVE_ERROR_PAUSE);
            continue;
        }
        _handle_packet(std::span<const std::uint8_t>(buffer.data(), size), sender);
    }
    std::lock_guard send(_send_lock);
    boost::system::error_code ignored;
    _socket.close(ignored);
}

void MdnsResponder::_handle_packet(std::span<const std::uint8_t> packet, const ip::udp::endpoint& sender) {
    DnsMessage message;
    try {
        message = decode_message(packet);
    } catch (const DnsError&) {
        return;  // not a DNS message we can read: no reply, no log line
    }
    // Responses count only from the mDNS port (RFC 6762 §11).
    if (message.is_response() && sender.port() != _port) return;

    std::lock_guard send(_send_lock);
    std::vector<std::vector<std::uint8_t>> unicasts;
    std::vector<Outgoing> multicasts;
    {
        std::lock_guard state(_state_lock);
        if (!_records) return;
        const bool legacy = sender.port() != _port;
        std::vector<std::pair<Reply, bool>> replies;  // with "first address only"
        if (_phase == Phase::Announcing || _phase == Phase::Announced) {
            if (auto reply = answer_query(*_records, message, legacy)) replies.emplace_back(std::move(*reply), false);
            // The companions live on the first address: an asker elsewhere does not learn of them.
            if (_on_first_subnet(sender.address()))
                for (const auto& companion : _companion_records)
                    if (auto reply = answer_query(companion, message, legacy)) replies.emplace_back(std::move(*reply), true);
        }
        // Off-link claims are no claims: such a host cannot share the link's names, only forge.
        if (_on_our_subnets(sender.address())) _react_locked(message, sender.address());
        const auto now = Clock::now();
        for (auto& [reply, first_only] : replies) {
            if (reply.route == Reply::Route::Unicast) {
                if (!_on_our_subnets(sender.address())) continue;  // off-link or forged: no reply at all
                if (_limit_unicast_locked(reply.message, sender, now)) unicasts.push_back(encoded(reply.message));
            } else if (reply.may_delay) {
                _delayed.push_back({now + _random_between(20, 120), std::move(reply.message), first_only});
                _changed.notify_all();
            } else if (_limit_multicast_locked(reply.message, reply.to_probe, now)) {
                multicasts.push_back({encoded(reply.message), first_only});
            }
        }
    }
    for (const auto& bytes : unicasts) _send_to(bytes, sender);
    for (const auto& out : multicasts) _send_multicast(out.bytes, out.first_only);
}

bool MdnsResponder::_drop_recent(DnsMessage& message, const std::vector<Multicast>& sent, Clock::duration interval,
                                 Clock::time_point now) {
    const auto too_soon = [&](const ResourceRecord& record) {
        return std::any_of(sent.begin(), sent.end(), [&](const Multicast& earlier) {
            return same_record(earlier.record, record) && now - earlier.at < interval;
        });
    };
    std::erase_if(message.answers, too_soon);
    if (message.answers.empty()) return false;
    std::erase_if(message.additionals, too_soon);
    return true;
}

bool MdnsResponder::_limit_multicast_locked(DnsMessage& message, bool to_probe, Clock::time_point now) {
    const auto interval = to_probe ? Clock::duration(PROBE_ANSWER_INTERVAL) : Clock::duration(MULTICAST_INTERVAL);
    if (!_drop_recent(message, _last_multicast, interval, now)) return false;
    _note_multicast_locked(message, now);
    return true;
}

bool MdnsResponder::_limit_unicast_locked(DnsMessage& message, const ip::udp::endpoint& asker, Clock::time_point now) {
    std::erase_if(_last_unicast, [now](const auto& entry) {
        return std::all_of(entry.second.begin(), entry.second.end(),
                           [now](const Multicast& sent) { return now - sent.at >= UNICAST_INTERVAL; });
    });
    auto found = _last_unicast.find(asker);
    if (found == _last_unicast.end()) {
        // So many askers within the interval are a flood of forged ones: no newcomer is answered.
        if (!_room_for_unicast_asker_locked(asker.address())) return false;
        found = _last_unicast.emplace(asker, std::vector<Multicast>{}).first;
    }
    std::vector<Multicast>& sent = found->second;
    if (!_drop_recent(message, sent, UNICAST_INTERVAL, now)) return false;
    std::erase_if(sent, [now](const Multicast& earlier) { return now - earlier.at >= UNICAST_INTERVAL; });
    // Only what was asked counts: a one-shot querier that asks next for a record it got as an
    // additional (dig asking for the SRV after the PTR) must be answered.
    for (const auto& record : message.answers) sent.push_back({record, now});
    return true;
}

bool MdnsResponder::_room_for_unicast_asker_locked(const ip::address& address) const {
    if (_last_unicast.size() >= UNICAST_ASKERS_LIMIT) return false;
    const auto same_address = std::count_if(_last_unicast.begin(), _last_unicast.end(),
                                            [&](const auto& entry) { return entry.first.address() == address; });
    return static_cast<std::size_t>(same_address) < UNICAST_ASKERS_PER_ADDRESS;
}

void MdnsResponder::_note_multicast_locked(const DnsMessage& message, Clock::time_point now) {
    for (const auto* section : {&message.answers, &message.additionals}) {
        for (const auto& record : *section) {
            const auto found = std::find_if(_last_multicast.begin(), _last_multicast.end(),
                                            [&](const Multicast& sent) { return same_record(sent.record, record); });
            if (found != _last_multicast.end())
                found->at = now;
            else
                _last_multicast.push_back({record, now});
        }
    }
}

void MdnsResponder::_react_locked(const DnsMessage& message, const ip::address& sender) {
    if (_keeping_name) return;
    // The companions live on the first address: a claim from another subnet is not about them.
    const bool companions_too = _on_first_subnet(sender);
    const auto any_set = [&](auto&& test) {
        return test(*_records) ||
               (companions_too && std::any_of(_companion_records.begin(), _companion_records.end(), test));
    };
    if (message.is_response()) {
        if (_phase != Phase::Idle && any_set([&](const ServiceRecords& set) { return conflicts_with(set, message); }))
            _rename_locked(false);
    } else if (_phase == Phase::Probing && any_set([&](const ServiceRecords& set) {
                   return contest_probe(set, message) == ProbeContest::WeLose;
               })) {
        _lose_tie_break_locked();
    }
}

// A real winner has announced within the second we defer; one that only ever probes is no holder.
void MdnsResponder::_lose_tie_break_locked() {
    // The winner's further probes, heard while we defer, are the contest we already lost.
    if (_steps_sent == 0) return;
    if (++_tie_breaks_lost < TIE_BREAK_LIMIT)
        _probe_again_locked(TIE_BREAK_WAIT);
    else
        _rename_locked(true);
}

void MdnsResponder::_rename_locked(bool keep) {
    const std::string old_name = _records->instance_text();
    const auto now = Clock::now();
    _conflicts.push_back(now);
    try {
        ++_attempt;
        _build_records_locked();
    } catch (const MdnsError& error) {
        _failure = error.what();
        if (!_registering) log::error("mDNS instance %s withdrawn: %s", old_name, *_failure);
        _reset_locked();
        return;
    }
    _tie_breaks_lost = 0;
    ++_renames;
    const bool slowed = _slowed_locked(now);
    if (_rename_log.admit(_info->instance_label))
        log::info("mDNS name conflict: %s renamed to %s", old_name, _records->instance_text());
    // Conflicts spaced just below the slow-down would otherwise keep every name from finishing.
    if (keep || slowed || _renames >= MAX_NAME_CONFLICTS) {
        _keeping_name = true;
        log::warning("mDNS keeps the name %s: its names were contested too often", _records->instance_text());
    }
    _probe_again_locked(slowed ? Clock::duration(SLOW_PROBE_WAIT) : _random_between(0, 250));
}

// 15 conflicts within the last 10 s: the next name waits 5 s (and is kept).
bool MdnsResponder::_slowed_locked(Clock::time_point now) {
    std::erase_if(_conflicts, [now](Clock::time_point at) { return now - at >= CONFLICT_WINDOW; });
    return _conflicts.size() >= static_cast<std::size_t>(MAX_NAME_CONFLICTS);
}

void MdnsResponder::_probe_again_locked(Clock::duration wait) {
    _phase = Phase::Probing;
    _steps_sent = 0;
    _next_step = Clock::now() + wait;
    _delayed.clear();
    _changed.notify_all();
}

void MdnsResponder::_reset_locked() {
    _phase = Phase::Idle;
    _tie_breaks_lost = 0;
    _renames = 0;
    _keeping_name = false;
    _records.reset();
    _companion_records.clear();
    _last_multicast.clear();
    _steps_sent = 0;
    _next_step = Clock::time_point::max();
    _delayed.clear();
    _changed.notify_all();
}

void MdnsResponder::_timer_loop() {
    for (;;) {
        {
            std::unique_lock state(_state_lock);
            const auto wake = _next_wake_locked();
            if (!_running) return;
            if (wake == Clock::time_point::max())
                _changed.wait(state);
            else if (wake > Clock::now())
                _changed.wait_until(state, wake);
            if (!_running) return;
            if (_next_wake_locked() > Clock::now()) continue;
        }
        std::lock_guard send(_send_lock);
        std::vector<Outgoing> due;
        {
            std::lock_guard state(_state_lock);
            if (!_running) return;
            due = _take_due_locked(Clock::now());
        }
        for (const auto& packet : due)
            if (!packet.bytes.empty()) _send_multicast(packet.bytes, packet.first_only);
    }
}

MdnsResponder::Clock::time_point MdnsResponder::_next_wake_locked() const {
    auto wake = _next_step;
    for (const auto& pending : _delayed) wake = std::min(wake, pending.due);
    return wake;
}

std::vector<MdnsResponder::Outgoing> MdnsResponder::_take_due_locked(Clock::time_point now) {
    std::vector<Outgoing> due;
    if (_records && _next_step <= now) due = _next_step_locked(now);
    for (auto it = _delayed.begin(); it != _delayed.end();) {
        if (it->due <= now) {
            if (_limit_multicast_locked(it->message, false, now)) due.push_back({encoded(it->message), it->first_only});
            it = _delayed.erase(it);
        } else {
            ++it;
        }
    }
    return due;
}

std::vector<MdnsResponder::Outgoing> MdnsResponder::_next_step_locked(Clock::time_point now) {
    switch (_phase) {
        case Phase::Probing:
            if (_steps_sent < PROBE_COUNT) {
                ++_steps_sent;
                _next_step = now + PROBE_INTERVAL;
                return _probes_locked();
            }
            // No conflict within 250 ms of the last probe: the name is ours.
            _phase = Phase::Announcing;
            _next_step = now + ANNOUNCE_INTERVAL;
            _changed.notify_all();
            return _announce_locked(now);
        case Phase::Announcing:
            _phase = Phase::Announced;
            _next_step = Clock::time_point::max();
            return _announce_locked(now);
        default:
            _next_step = Clock::time_point::max();
            return {};
    }
}

std::vector<MdnsResponder::Outgoing> MdnsResponder::_probes_locked() const {
    std::vector<Outgoing> probes{{encoded(probe_message(*_records)), false}};
    for (const auto& companion : _companion_records) probes.push_back({encoded(probe_message(companion)), true});
    return probes;
}

std::vector<MdnsResponder::Outgoing> MdnsResponder::_announce_locked(Clock::time_point now) {
    std::vector<Outgoing> announcements;
    const auto add = [&](const ServiceRecords& set, bool first_only) {
        const DnsMessage message = announcement(set);
        _note_multicast_locked(message, now);
        announcements.push_back({encoded(message), first_only});
    };
    add(*_records, false);
    for (const auto& companion : _companion_records) add(companion, true);
    return announcements;
}

MdnsResponder::Clock::duration MdnsResponder::_random_between(int low_ms, int high_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low_ms, high_ms)(_random));
}

void MdnsResponder::_send_multicast(const std::vector<std::uint8_t>& packet, bool first_only) {
    if (!_socket.is_open()) return;
    const std::size_t count = first_only ? std::min<std::size_t>(1, _addresses.size()) : _addresses.size();
    for (std::size_t index = 0; index < count; ++index) {
        const auto& address = _addresses[index];
        boost::system::error_code error;
        _socket.set_option(ip::multicast::outbound_interface(address), error);
        if (!error) _socket.send_to(boost::asio::buffer(packet), _group, 0, error);
        if (error) log::debug("mDNS send on %s failed: %s", address.to_string(), error.message());
    }
}

void MdnsResponder::_send_to(const std::vector<std::uint8_t>& packet, const ip::udp::endpoint& target) {
    if (!_socket.is_open() || packet.empty()) return;
    boost::system::error_code error;
    _socket.send_to(boost::asio::buffer(packet), target, 0, error);
    if (error) log::debug("mDNS reply to %s failed: %s", target.address().to_string(), error.message());
}

}  // namespace vistrel::mdns
