#include "receiver/udp_discovery_responder.hpp"

#include <algorithm>
#include <array>
#include <random>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/socket_base.hpp>

#include "core/log.hpp"
#include "platform/exclusive_port.hpp"
#include "platform/socket_wait.hpp"
#include "platform/uninheritable.hpp"

namespace asio = boost::asio;
using asio::ip::udp;

namespace vistrel {

UdpDiscoveryResponder::UdpDiscoveryResponder(const Event& stop_event, ResponseFactory response_factory,
                                             std::string bind_address, unsigned short port)
    : _stop_event(stop_event),
      _response_factory(std::move(response_factory)),
      _bind_address(std::move(bind_address)),
      _port(port) {}

UdpDiscoveryResponder::~UdpDiscoveryResponder() = default;

void UdpDiscoveryResponder::serve() {
    if (!_open()) return;
    _answer_loop();
    _close();
}

void UdpDiscoveryResponder::shutdown() {
    std::lock_guard guard(_socket_lock);
    _shut_down = true;
    if (_socket && _socket->is_open()) platform::shutdown_both(_socket->native_handle());
}

bool UdpDiscoveryResponder::is_listening() const {
    std::lock_guard guard(_socket_lock);
    return _socket && _socket->is_open() && !_shut_down;
}

bool UdpDiscoveryResponder::_shutting_down() const {
    std::lock_guard guard(_socket_lock);
    return _shut_down;
}

bool UdpDiscoveryResponder::_open() {
    try {
        // A socket that fails to bind closes with this pointer; only a bound one becomes _socket.
        auto socket = std::make_unique<udp::socket>(_io);
        platform::open_uninheritable(*socket, udp::v4());
        platform::make_port_exclusive(*socket);
        socket->set_option(asio::socket_base::broadcast(true));
        socket->bind(udp::endpoint(asio::ip::make_address_v4(_bind_address), _port));
        // Synchronous reads ignore SO_RCVTIMEO: the time-out comes from wait_readable.
        socket->non_blocking(true);
        _bound_port = socket->local_endpoint().port();
        std::lock_guard guard(_socket_lock);
        if (_shut_down) return false;
        _socket = std::move(socket);
    } catch (const std::exception&) {
        log::error_with_cause("UDP discovery failed");
        return false;
    }
    log::info("UDP discovery listening on %s", _bound_port.load());
    return true;
}

void UdpDiscoveryResponder::_answer_loop() {
    const auto native = _socket->native_handle();
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<long long> pause_ms(static_cast<long long>(DISCOVERY_MIN_DELAY_SECONDS * 1000),
                                                      static_cast<long long>(DISCOVERY_MAX_DELAY_SECONDS * 1000));
    const auto pause = [&] { return std::chrono::milliseconds(pause_ms(random)); };
    std::vector<PlannedReply> planned;
    auto next_send = std::chrono::steady_clock::now();
    // The shut-down socket wakes the wait where the system allows it; else the time-out does.
    while (!_stop_event.is_set() && !_shutting_down()) {
        auto wait = DISCOVERY_RECEIVE_TIMEOUT;
        if (!planned.empty()) {
            const auto earliest = std::min_element(planned.begin(), planned.end(),
                                                   [](const auto& a, const auto& b) { return a.due < b.due; })->due;
            const auto until = std::max(earliest, next_send) - std::chrono::steady_clock::now();
            wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(until), std::chrono::milliseconds(0), wait);
        }
        if (platform::wait_readable(native, wait)) {
            if (_shutting_down()) continue;
            _read_questions(planned, pause);
        }
        if (std::chrono::steady_clock::now() >= next_send && _send_due(planned))
            next_send = std::chrono::steady_clock::now() + DISCOVERY_REPLY_SPACING;
    }
}

void UdpDiscoveryResponder::_read_questions(std::vector<PlannedReply>& planned,
                                            const std::function<std::chrono::milliseconds()>& pause) {
    // One byte more than the limit tells an oversize datagram from one that fits exactly.
    std::array<std::uint8_t, DISCOVERY_DATAGRAM_LIMIT + 1> buffer{};
    // A bounded batch, so that a flood cannot keep the due replies from going out.
    constexpr int BATCH = 256;
    for (int read = 0; read < BATCH; ++read) {
        udp::endpoint asker;
        boost::system::error_code error;
        const std::size_t size = _socket->receive_from(asio::buffer(buffer), asker, 0, error);
        if (error == asio::error::would_block || error == asio::error::try_again) return;
        // A failed receive concerns one datagram (a refused earlier reply reported back, one too
        // long for the buffer); only the stop ends the loop.
        if (error || size > DISCOVERY_DATAGRAM_LIMIT) continue;
        if (!protocol::is_discovery_datagram(std::span<const std::uint8_t>(buffer.data(), size))) continue;
        const Priority priority = _note_question(asker);
        const bool already_planned = std::any_of(planned.begin(), planned.end(),
                                                 [&](const PlannedReply& reply) { return reply.asker == asker; });
        if (already_planned || !_make_room(planned, asker, priority)) continue;
        try {
            planned.push_back({asker, _response_factory() + "\n", Clock::now() + pause(), priority});
        } catch (const std::exception&) {
            log::debug("Unable to reply to UDP discovery from %s", asker.address().to_string());
        }
    }
}

bool UdpDiscoveryResponder::_make_room(std::vector<PlannedReply>& planned, const Endpoint& asker,
                                       const Priority& priority) {
    const auto by_rank = [](const PlannedReply& a, const PlannedReply& b) { return a.priority < b.priority; };
    const auto give_worst_place = [&](auto first, auto last) {
        const auto worst = std::max_element(first, last, by_rank);
        if (!(priority < worst->priority)) return false;
        planned.erase(worst);
        return true;
    };
    // The address's replies are moved to the end, so that its worst can be looked for among them.
    const auto own = std::stable_partition(planned.begin(), planned.end(), [&](const PlannedReply& reply) {
        return reply.asker.address() != asker.address();
    });
    if (static_cast<std::size_t>(planned.end() - own) >= DISCOVERY_PENDING_PER_ADDRESS)
        return give_worst_place(own, planned.end());
    if (planned.size() >= DISCOVERY_PENDING_LIMIT) return give_worst_place(planned.begin(), planned.end());
    return true;
}

bool UdpDiscoveryResponder::_send_due(std::vector<PlannedReply>& planned) {
    const auto now = std::chrono::steady_clock::now();
    auto due = planned.end();
    for (auto it = planned.begin(); it != planned.end(); ++it)
        if (it->due <= now && (due == planned.end() || it->priority < due->priority)) due = it;
    if (due == planned.end()) return false;
    const Endpoint asker = due->asker;
    const std::string reply = std::move(due->reply);
    planned.erase(due);
    boost::system::error_code error;
    _socket->send_to(asio::buffer(reply), asker, 0, error);
    if (error) log::debug("Unable to reply to UDP discovery from %s", asker.address().to_string());
    _note_answered(asker);
    return true;
}

UdpDiscoveryResponder::Asker& UdpDiscoveryResponder::_asker(const Endpoint& endpoint, Clock::time_point now) {
    const auto found = _askers.find(endpoint);
    if (found != _askers.end()) return found->second;
    if (_askers.size() >= DISCOVERY_ANSWERED_MEMORY)
        _askers.erase(std::min_element(_askers.begin(), _askers.end(),
                                       [](const auto& a, const auto& b) { return a.second.heard < b.second.heard; }));
    Asker& asker = _askers[endpoint];
    asker.window_start = now;
    return asker;
}

UdpDiscoveryResponder::Priority UdpDiscoveryResponder::_note_question(const Endpoint& endpoint) {
    const auto now = Clock::now();
    Asker& asker = _asker(endpoint, now);
    const bool repeated = asker.heard != Clock::time_point::min() && now - asker.heard < DISCOVERY_QUIET;
    if (now - asker.window_start >= DISCOVERY_QUESTION_WINDOW) {
        const bool next = now - asker.window_start < 2 * DISCOVERY_QUESTION_WINDOW;
        asker.earlier = next ? asker.questions : 0;
        asker.questions = 0;
        asker.window_start = now;
    }
    const Priority priority{repeated, asker.questions + asker.earlier, asker.answered, now};
    asker.heard = now;
    ++asker.questions;
    return priority;
}

void UdpDiscoveryResponder::_note_answered(const Endpoint& endpoint) {
    const auto now = Clock::now();
    _asker(endpoint, now).answered = now;
}

void UdpDiscoveryResponder::_close() {
    std::lock_guard guard(_socket_lock);
    boost::system::error_code ignored;
    _socket->close(ignored);
}

}  // namespace vistrel
