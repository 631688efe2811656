#include "session.hpp"

#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/event.hpp"
#include "core/text.hpp"
#include "frame_source.hpp"
#include "receiver/protocol.hpp"
#include "sender_protocol.hpp"

namespace vistrel::sender {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using udp = net::ip::udp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

constexpr double CONNECT_TIMEOUT_SECONDS = 5.0;
constexpr double CLOSE_WAIT_SECONDS = 5.0;

std::mutex console_lock;  // guards standard output and standard error (two threads print)

void say(const std::string& text) {
    std::lock_guard guard(console_lock);
    std::cout << text << std::endl;
}

void complain(const std::string& text) {
    std::lock_guard guard(console_lock);
    std::cerr << "vistrel-sender: " << text << std::endl;
}

std::chrono::nanoseconds duration_of(double seconds) {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

std::string number_text(double value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string size_text(std::uint64_t bytes) {
    std::ostringstream out;
    out.precision(1);
    if (bytes < 1'000'000) out << std::fixed << static_cast<double>(bytes) / 1e3 << " kB";
    else out << std::fixed << static_cast<double>(bytes) / 1e6 << " MB";
    return out.str();
}

// Runs the io_context until its one pending operation completes or the time is up; then
// cancels the operation. True when it completed in time.
template <class Cancel>
bool finish_within(net::io_context& io, const bool& done, double seconds, Cancel cancel) {
    io.restart();
    io.run_for(duration_of(seconds));
    if (done) return true;
    cancel();
    io.restart();
    io.run();
    return false;
}

bool is_peer_gone(const error_code& error) {
    return error == net::error::eof || error == net::error::connection_reset ||
           error == net::error::broken_pipe || error == net::error::connection_aborted ||
           error == net::error::shut_down;
}

std::string describe(const DiscoveryAnswer& answer, const std::string& from) {
    std::string text = "  answer from " + from + ": \"" + answer.name + "\" (id " + answer.id +
                       "), port " + std::to_string(answer.port) + ", protocol " +
                       std::to_string(answer.protocol) + ", codec " + answer.codec + ", addresses ";
    if (answer.addresses.empty()) return text + "none";
    for (std::size_t i = 0; i < answer.addresses.size(); ++i)
        text += (i ? ", " : "") + answer.addresses[i];
    return text;
}

struct Found {
    std::string from;
    DiscoveryAnswer answer;
};

std::vector<Found> discover_udp(const SenderOptions& options) {
    net::io_context io;
    udp::socket socket(io, udp::endpoint(udp::v4(), 0));
    socket.set_option(net::socket_base::broadcast(true));
    const bool broadcast = options.discover_address.empty();
    const auto address = broadcast ? net::ip::address_v4::broadcast()
                                   : net::ip::make_address_v4(options.discover_address);
    const udp::endpoint target(address, options.discover_port);
    say("asking " + target.address().to_string() + ":" + std::to_string(target.port()) +
        " by UDP for receivers ...");
    socket.send_to(net::buffer(std::string(protocol::DISCOVERY_REQUEST) + "\n"), target);

    std::vector<Found> found;
    std::array<char, 2048> buffer;
    udp::endpoint from;
    std::function<void()> receive = [&] {
        socket.async_receive_from(net::buffer(buffer), from, [&](error_code error, std::size_t size) {
            if (error) return;
            const std::string sender = from.address().to_string();
            if (const auto answer = parse_discovery_answer({buffer.data(), size})) {
                found.push_back({sender, *answer});
                say(describe(*answer, sender));
            } else {
                say("  ignored a datagram from " + sender + " that is no discovery answer");
            }
            // A broadcast may reach several receivers; one address answers once.
            if (broadcast || found.empty()) receive();
        });
    };
    receive();
    bool never = false;
    finish_within(io, never, options.discover_timeout_seconds, [&] { socket.cancel(); });
    return found;
}

void connect_within(net::io_context& io, tcp::socket& socket, const std::string& host,
                    unsigned short port) {
    tcp::resolver resolver(io);
    const auto endpoints = resolver.resolve(tcp::v4(), host, std::to_string(port));
    bool done = false;
    error_code error;
    net::async_connect(socket, endpoints, [&](error_code result, const tcp::endpoint&) {
        error = result;
        done = true;
    });
    if (!finish_within(io, done, CONNECT_TIMEOUT_SECONDS, [&] { socket.close(); }))
        throw std::runtime_error("no connection to " + host + ":" + std::to_string(port) + " within 5 s");
    if (error) throw boost::system::system_error(error, "cannot connect to " + host + ":" + std::to_string(port));
    // As a live sender writes: each frame at once. With Nagle's rule the last part of a frame
    // larger than a segment (64 KB on loopback) waited for the receiver's delayed acknowledgement,
    // a frame's time at 2560x1600.
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
}

enum class LineRead { Line, Closed, TimedOut };

// One line (its LF included) from `buffer` and the socket; a last unterminated line counts.
LineRead read_line_within(net::io_context& io, tcp::socket& socket, std::string& buffer,
                          double seconds, std::string& line) {
    bool done = false;
    error_code error;
    std::size_t size = 0;
    net::async_read_until(socket, net::dynamic_buffer(buffer), '\n', [&](error_code result, std::size_t n) {
        error = result;
        size = n;
        done = true;
    });
    if (!finish_within(io, done, seconds, [&] { socket.cancel(); })) return LineRead::TimedOut;
    if (error && !buffer.empty()) size = buffer.size();
    else if (error) return LineRead::Closed;
    line = buffer.substr(0, size);
    buffer.erase(0, size);
    return LineRead::Line;
}

PictureSize fit_within(PictureSize size, int max_dimension) {
    const int largest = std::max(size.width, size.height);
    if (max_dimension <= 0 || largest <= max_dimension) return size;
    const double scale = static_cast<double>(max_dimension) / largest;
    const auto even = [&](int value) { return std::max(2, static_cast<int>(std::lround(value * scale / 2)) * 2); };
    return {even(size.width), even(size.height)};
}

std::string reply_meaning(Reply::Kind kind) {
    switch (kind) {
        case Reply::Kind::Unsupported: return "the receiver does not speak this hello (protocol or codec)";
        case Reply::Kind::Busy: return "another session owns the receiver's display";
        case Reply::Kind::Denied: return "the connection was not allowed";
        default: return "the receiver sent an unexpected line";
    }
}

class Session {
public:
    explicit Session(const SenderOptions& options) : _options(options) {}

    int run();

private:
    bool _locate(std::string& host, unsigned short& port);
    int _handshake(PictureSize hello_size, Reply& reply);
    int _stream(const QualityProfile& profile);
    int _stream_frames(FrameSource& source, int fps, std::int64_t bitrate, PictureSize picture);
    void _apply_control(FrameSource& source, std::int64_t& bitrate, bool& key_sent);
    void _read_control();
    void _on_control_line(const std::string& line);
    void _send(std::uint8_t type, std::uint64_t pts, std::span<const std::uint8_t> payload);
    void _send_stream_info(PictureSize picture, int fps, std::int64_t bitrate);
    void _note_receiver_closed(const std::string& how);
    void _end_connection(bool wait_for_close);
    void _finish_without_control();

    const SenderOptions& _options;
    net::io_context _io;
    tcp::socket _socket{_io};
    std::string _incoming;  // bytes read past the last line; the control thread's after READY
    std::mutex _send_lock;  // guards writes on _socket
    std::atomic<bool> _receiver_closed{false};
    std::atomic<bool> _closing{false};
    std::atomic<bool> _closed_reported{false};
    std::atomic<std::int64_t> _requested_bitrate{0};
    std::atomic<bool> _key_frame_requested{false};
    std::atomic<int> _pongs{0};
    Event _control_ended;
};

int Session::run() {
    std::optional<PictureSize> hello_size = _options.source_size;
    if (!hello_size && _options.live) hello_size = PictureSize{_options.live->width, _options.live->height};
    if (!_options.file.empty()) {
        const auto probed = probe_file_size(_options.file);
        if (!probed) say("warning: no sequence parameter set near the start of " + _options.file.string());
        if (!hello_size) hello_size = probed;
    }

    std::string host = _options.host;
    unsigned short port = _options.port;
    if (!_locate(host, port)) return EXIT_FAILED;
    if (_options.discover_only) return EXIT_DONE;

    say("connecting to " + host + ":" + std::to_string(port) + " ...");
    connect_within(_io, _socket, host, port);
    Reply reply;
    const int status = _handshake(hello_size.value_or(PictureSize{1920, 1080}), reply);
    if (status != EXIT_DONE) return status;
    if (_options.print_reply_only) {
        _finish_without_control();
        return EXIT_DONE;
    }
    return _stream(*reply.profile);
}

bool Session::_locate(std::string& host, unsigned short& port) {
    using Discovery = SenderOptions::Discovery;
    if (_options.discovery == Discovery::Udp) {
        const auto found = discover_udp(_options);
        if (found.empty()) {
            complain("no receiver answered within " + number_text(_options.discover_timeout_seconds) + " s");
            return false;
        }
        host = found.front().from;
        port = found.front().answer.port;
    } else if (_options.discovery == Discovery::Tcp) {
        say("asking " + host + ":" + std::to_string(port) + " over TCP ...");
        net::io_context io;
        tcp::socket socket(io);
        connect_within(io, socket, host, port);
        net::write(socket, net::buffer(std::string(protocol::DISCOVERY_REQUEST) + "\n"));
        std::string buffer, line;
        if (read_line_within(io, socket, buffer, CONNECT_TIMEOUT_SECONDS, line) != LineRead::Line) {
            complain("no discovery answer from " + host);
            return false;
        }
        const auto answer = parse_discovery_answer(line);
        if (!answer) {
            complain("not a discovery answer: " + text::trim(line));
            return false;
        }
        say(describe(*answer, host));
        port = answer->port;
    }
    return true;
}

int Session::_handshake(PictureSize hello_size, Reply& reply) {
    const std::string hello = hello_line(_options.protocol, _options.codec, _options.device_name,
                                         hello_size.width, hello_size.height);
    say("hello: " + text::trim(hello));
    net::write(_socket, net::buffer(hello));
    say("waiting for the reply (the receiver's user has 30 s to allow the connection) ...");

    std::string line;
    switch (read_line_within(_io, _socket, _incoming, _options.reply_timeout_seconds, line)) {
        case LineRead::TimedOut:
            complain("no reply within " + number_text(_options.reply_timeout_seconds) + " s");
            return EXIT_FAILED;
        case LineRead::Closed:
            say("reply: none; the receiver closed the connection without a reply");
            return EXIT_NO_REPLY;
        case LineRead::Line:
            break;
    }
    say("reply: " + text::trim(line));
    reply = parse_reply(line);
    if (reply.kind != Reply::Kind::Ready) {
        say("  " + reply_meaning(reply.kind));
        return EXIT_REFUSED;
    }
    const QualityProfile& profile = *reply.profile;
    say("  accepted: quality " + profile.key + " (" + profile.label + "), largest dimension " +
        std::to_string(profile.max_dimension) + ", " + std::to_string(profile.bitrate) + " bit/s, " +
        std::to_string(profile.fps) + " fps");
    return EXIT_DONE;
}

int Session::_stream(const QualityProfile& profile) {
    const std::int64_t bitrate = _options.bitrate.value_or(profile.bitrate);
    std::unique_ptr<FrameSource> source;
    PictureSize picture{};
    int fps = _options.file_fps;
    try {
        if (_options.live) {
            picture = fit_within({_options.live->width, _options.live->height}, profile.max_dimension);
            fps = _options.live->fps;
            say("starting the live encoder: " + std::to_string(picture.width) + "x" +
                std::to_string(picture.height) + " at " + std::to_string(fps) + " fps, " +
                std::to_string(bitrate) + " bit/s");
            source = std::make_unique<LiveFrames>(picture.width, picture.height, fps, bitrate);
        } else {
            source = std::make_unique<FileFrames>(_options.file, _options.loop);
            picture = _options.source_size.value_or(PictureSize{});
        }
    } catch (const std::exception& error) {
        complain(error.what());
        _finish_without_control();
        return EXIT_FAILED;
    }

    std::thread control([this] { _read_control(); });
    int status = EXIT_DONE;
    try {
        status = _stream_frames(*source, fps, bitrate, picture);
    } catch (const boost::system::system_error& error) {
        if (!is_peer_gone(error.code())) complain(std::string("sending failed: ") + error.what());
        _note_receiver_closed(error.code() == net::error::eof ? "" : ": " + error.code().message());
        status = EXIT_RECEIVER_ENDED;
    } catch (const std::exception& error) {
        complain(error.what());
        status = EXIT_FAILED;
    }
    _end_connection(status == EXIT_DONE);
    control.join();
    say("pings answered: " + std::to_string(_pongs.load()));
    return status;
}

int Session::_stream_frames(FrameSource& source, int fps, std::int64_t bitrate, PictureSize picture) {
    const auto limit = _options.duration_seconds
                           ? static_cast<std::uint64_t>(std::ceil(*_options.duration_seconds * fps))
                           : std::numeric_limits<std::uint64_t>::max();
    const auto pts_of = [fps](std::uint64_t frame) { return frame * 1'000'000 / static_cast<std::uint64_t>(fps); };
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    Bytes last_config;
    std::optional<PictureSize> described;
    std::int64_t described_bitrate = -1;
    bool key_sent = false;
    std::uint64_t frame = 0, skipped = 0, bytes = 0;
    const auto started = Clock::now();
    say("streaming" + std::string(_options.fast || source.is_live() ? "" : " at the frame rate") + " ...");

    while (frame < limit && !_receiver_closed) {
        if (source.is_live()) _apply_control(source, bitrate, key_sent);
        auto unit = source.next();
        if (!unit) break;
        if (_options.sps_reorder) rewrite_reorder_restriction(*unit, *_options.sps_reorder);
        const Bytes config = unit->parameter_sets();
        const bool config_due = !config.empty() && config != last_config;
        if (config_due)
            for (const auto& nal : unit->nals)
                if (nal.type() == NAL_SPS)
                    if (const auto size = sps_picture_size(nal.bytes)) picture = *size;
        if (!key_sent && !unit->is_idr()) {
            ++skipped;
            continue;
        }
        if (described != picture || described_bitrate != bitrate) {
            _send_stream_info(picture, fps, bitrate);
            described = picture;
            described_bitrate = bitrate;
        }
        if (!_options.fast && !source.is_live()) std::this_thread::sleep_until(started + period * frame);
        const std::uint64_t pts = pts_of(frame);
        if (config_due) {
            _send(protocol::TYPE_CONFIG, pts, config);
            last_config = config;
        }
        const Bytes payload = unit->frame_payload();
        _send(unit->is_idr() ? protocol::TYPE_KEY_FRAME : protocol::TYPE_VIDEO_FRAME, pts, payload);
        key_sent = key_sent || unit->is_idr();
        bytes += payload.size();
        if (++frame % (static_cast<std::uint64_t>(fps) * 5) == 0)
            say("  sent " + std::to_string(frame) + " frames (" + size_text(bytes) + ")");
    }
    if (skipped) say("skipped " + std::to_string(skipped) + " frames that came before a key frame");
    if (_receiver_closed) return EXIT_RECEIVER_ENDED;
    _send(protocol::TYPE_END, pts_of(frame), {});
    say("sent END after " + std::to_string(frame) + " frames (" + size_text(bytes) + ")");
    return EXIT_DONE;
}

void Session::_apply_control(FrameSource& source, std::int64_t& bitrate, bool& key_sent) {
    const std::int64_t wanted = _requested_bitrate.load();
    const bool key_frame = _key_frame_requested.exchange(false);
    if ((wanted <= 0 || wanted == bitrate) && !key_frame) return;
    if (wanted > 0) bitrate = wanted;
    // A piped encoder makes key frames on its own schedule; a new one starts with a key frame.
    source.restart(bitrate);
    key_sent = false;
    say("restarted the live encoder at " + std::to_string(bitrate) + " bit/s");
}

void Session::_send_stream_info(PictureSize picture, int fps, std::int64_t bitrate) {
    Json info = Json::object();
    info["width"] = picture.width;
    info["height"] = picture.height;
    info["fps"] = fps;
    info["bitrate"] = bitrate;
    const std::string text = compact_json(info);
    say("stream info: " + text);
    _send(protocol::TYPE_STREAM_INFO, 0,
          std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void Session::_send(std::uint8_t type, std::uint64_t pts, std::span<const std::uint8_t> payload) {
    protocol::PacketHeader header;
    header.type = type;
    header.length = static_cast<std::uint32_t>(payload.size());
    header.pts = pts;
    const protocol::HeaderBytes head = protocol::encode_header(header);
    const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(payload.data(), payload.size())};
    std::lock_guard guard(_send_lock);
    net::write(_socket, buffers);
}

void Session::_read_control() {
    try {
        while (true) {
            const std::size_t size = net::read_until(_socket, net::dynamic_buffer(_incoming), '\n');
            const std::string line = _incoming.substr(0, size);
            _incoming.erase(0, size);
            _on_control_line(line);
        }
    } catch (const boost::system::system_error& error) {
        if (!_closing) {
            if (!is_peer_gone(error.code())) complain(std::string("reading failed: ") + error.what());
            _note_receiver_closed(error.code() == net::error::eof ? "" : ": " + error.code().message());
        }
    }
    _control_ended.set();
}

void Session::_on_control_line(const std::string& line) {
    const auto message = parse_control_line(line);
    if (!message) {
        say("unexpected line from the receiver: " + text::trim(line));
        return;
    }
    std::string text = "control: bitrate " + std::to_string(message->bitrate) + " bit/s";
    if (message->request_key_frame) text += ", key frame requested";
    if (message->ping) {
        const std::string digits = std::to_string(*message->ping);
        _send(protocol::TYPE_PONG, 0,
              std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()));
        ++_pongs;
        text += ", ping " + digits + " answered";
    }
    if (message->bitrate > 0) _requested_bitrate = message->bitrate;
    if (message->request_key_frame) _key_frame_requested = true;
    say(text);
}

void Session::_note_receiver_closed(const std::string& how) {
    _receiver_closed = true;
    if (!_closed_reported.exchange(true)) say("the receiver closed the connection" + how);
}

void Session::_end_connection(bool wait_for_close) {
    error_code ignored;
    _closing = true;
    if (wait_for_close) {
        // After END the receiver closes its side; give it a moment, then close ours anyway.
        _socket.shutdown(tcp::socket::shutdown_send, ignored);
        _control_ended.wait_for(duration_of(CLOSE_WAIT_SECONDS));
    }
    _socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void Session::_finish_without_control() {
    try {
        _send(protocol::TYPE_END, 0, {});
        error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Read what the receiver still sends until it closes, so that our close resets nothing.
        std::string line;
        while (read_line_within(_io, _socket, _incoming, CLOSE_WAIT_SECONDS, line) == LineRead::Line) {
        }
    } catch (const boost::system::system_error&) {
        // The receiver has gone already.
    }
    _end_connection(false);
}

}  // namespace

int run_sender(const SenderOptions& options) {
    try {
        Session session(options);
        return session.run();
    } catch (const std::exception& error) {
        complain(error.what());
        return EXIT_FAILED;
    }
}

}  // namespace vistrel::sender
