// vistrel-bench-relay: what the relay costs. A sender of our own (built on the sender simulator's
// library) writes a real H.264 clip's access units, one packet each, and notes the time of every
// write; page clients (WebSocket, with the page's Origin) note when each frame message arrives,
// matched to its write by the pts. The same sender and a plain packet reader measure a bare
// TCP->TCP copy relay (this program started again as "copy-relay") in the same run.
//
//   vistrel-bench-relay latency    --clip F [--fps 60] [--seconds 20] [--pages N --page-key KEY] [--bare]
//                                  [--host ADDR] [--receiver-pid PID] [--dump FILE]
//   (KEY: the window's secret, which the receiver host prints)
//   vistrel-bench-relay throughput --clip F [--seconds 3] [--host ADDR]
//   vistrel-bench-relay copy-relay --target PORT        (internal: the bare relay)
//
// Figures go to standard output as "figure KEY=VALUE" lines (run.sh collects them), with a
// readable line for each. Threads: the main thread streams; one thread per page or reader; one
// thread reads CONTROL lines and answers pings. `Sender::_send_lock` serialises the writes of
// those two on the session's socket. Every run is bounded by --seconds and a drain deadline.
#include <atomic>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "bench_support.hpp"
#include "frame_source.hpp"
#include "platform/process.hpp"
#include "platform/system.hpp"
#include "receiver/protocol.hpp"
#include "sender_protocol.hpp"

namespace fs = std::filesystem;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace vistrel;
using namespace vistrel::bench;
using namespace std::chrono_literals;

namespace {

constexpr unsigned short SESSION_PORT = protocol::VIDEO_PORT;
constexpr unsigned short HUB_PORT = 45882;
constexpr const char* PAGE_ORIGIN = "http://127.0.0.1:45881";
constexpr auto DRAIN_LIMIT = 10s;  // how long the readers may take after the last write

struct Options {
    std::string mode;
    fs::path clip;
    int fps = 60;
    double seconds = 20;
    int pages = 1;
    bool bare = false;
    std::string host = "127.0.0.1";
    long receiver_pid = 0;
    unsigned short target = 0;
    fs::path dump;  // per-frame latencies, for a closer look
    std::string page_key;
};

Options parse(int argc, char** argv) {
    if (argc < 2) throw std::invalid_argument("usage: vistrel-bench-relay latency|throughput|copy-relay [options]");
    Options options;
    options.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        const auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument(option + " needs a value");
            return argv[++i];
        };
        if (option == "--clip") options.clip = value();
        else if (option == "--fps") options.fps = std::stoi(value());
        else if (option == "--seconds") options.seconds = std::stod(value());
        else if (option == "--pages") options.pages = std::stoi(value());
        else if (option == "--bare") options.bare = true;
        else if (option == "--host") options.host = value();
        else if (option == "--receiver-pid") options.receiver_pid = std::stol(value());
        else if (option == "--target") options.target = static_cast<unsigned short>(std::stoi(value()));
        else if (option == "--dump") options.dump = value();
        else if (option == "--page-key") options.page_key = value();
        else throw std::invalid_argument("unknown option " + option);
    }
    return options;
}

// ---- the clip, in memory ----

struct Frame {
    sender::Bytes config;  // parameter sets when they differ from the previous frame's
    sender::Bytes payload;
    bool key = false;
};

struct Clip {
    std::vector<Frame> frames;
    sender::PictureSize size;
    std::uint64_t frame_bytes = 0;
};

Clip load_clip(const fs::path& path) {
    Clip clip;
    sender::FileFrames source(path, false);
    sender::Bytes last_config;
    while (auto unit = source.next()) {
        Frame frame;
        const sender::Bytes config = unit->parameter_sets();
        if (!config.empty() && config != last_config) {
            for (const auto& nal : unit->nals)
                if (nal.type() == sender::NAL_SPS)
                    if (auto size = sender::sps_picture_size(nal.bytes)) clip.size = *size;
            frame.config = config;
            last_config = config;
        }
        frame.payload = unit->frame_payload();
        frame.key = unit->is_idr();
        clip.frame_bytes += frame.payload.size();
        clip.frames.push_back(std::move(frame));
    }
    if (clip.frames.empty() || !clip.frames.front().key) throw std::runtime_error("the clip must begin with a key frame");
    return clip;
}

// ---- the sender ----

class Sender {
public:
    // Connects; with `handshake`, says hello, waits for READY and starts answering pings.
    Sender(const std::string& host, unsigned short port, bool handshake) {
        _socket.connect({net::ip::make_address(host), port});
        _socket.set_option(tcp::no_delay(true));
        if (!handshake) return;
        net::write(_socket, net::buffer(sender::hello_line(Json(2), "h264", "bench-sender", 1920, 1080)));
        const std::size_t size = net::read_until(_socket, net::dynamic_buffer(_incoming), '\n');
        const std::string line = _incoming.substr(0, size);
        _incoming.erase(0, size);
        if (sender::parse_reply(line).kind != sender::Reply::Kind::Ready)
            throw std::runtime_error("the receiver did not accept the session: " + line);
        _control = std::thread([this] { _answer_pings(); });
    }
    ~Sender() {
        boost::system::error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
        if (_control.joinable()) _control.join();
    }

    void send(std::uint8_t type, std::uint64_t pts, std::span<const std::uint8_t> payload) {
        protocol::PacketHeader header;
        header.type = type;
        header.length = static_cast<std::uint32_t>(payload.size());
        header.pts = pts;
        const auto head = protocol::encode_header(header);
        const std::array<net::const_buffer, 2> buffers{net::buffer(head), net::buffer(payload.data(), payload.size())};
        std::lock_guard guard(_send_lock);
        net::write(_socket, buffers);
    }
    // After the last packet: waits (bounded) for the receiver to close, as a sender does after END.
    void finish() {
        boost::system::error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_send, ignored);
        if (_control.joinable()) _control.join();
    }

private:
    void _answer_pings() {
        try {
            while (true) {
                const std::size_t size = net::read_until(_socket, net::dynamic_buffer(_incoming), '\n');
                const auto message = sender::parse_control_line(std::string_view(_incoming).substr(0, size));
                _incoming.erase(0, size);
                if (!message || !message->ping) continue;
                const std::string digits = std::to_string(*message->ping);
                send(protocol::TYPE_PONG, 0, {reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size()});
            }
        } catch (const boost::system::system_error&) {
            // the receiver closed the session
        }
    }

    net::io_context _io;
    tcp::socket _socket{_io};
    std::string _incoming;
    std::mutex _send_lock;  // guards writes on _socket
    std::thread _control;
};

// ---- the receiving ends ----

struct Arrival {
    std::uint64_t pts;
    Clock::time_point at;
};

// One reading end: a page (WebSocket frame messages) or the bare relay's far side (packets).
class Reader {
public:
    virtual ~Reader() = default;
    void start() {
        _thread = std::thread([this] {
            try {
                _read_all();
            } catch (const std::exception&) {
                // shut down by stop(), or the relay closed
            }
            _done = true;
        });
    }
    // Waits until the frame with `pts` arrived or `limit` passed, then ends the reading.
    void stop_after(std::uint64_t last_pts, Clock::time_point limit) {
        while (!_done && _last_pts.load() < last_pts && Clock::now() < limit) std::this_thread::sleep_for(5ms);
        _shut_down();
        _thread.join();
    }
    const std::vector<Arrival>& arrivals() const { return _arrivals; }

protected:
    virtual void _read_all() = 0;
    virtual void _shut_down() = 0;
    void _note(std::uint8_t type, std::uint64_t pts) {
        if (type != protocol::TYPE_KEY_FRAME && type != protocol::TYPE_VIDEO_FRAME) return;
        _arrivals.push_back({pts, Clock::now()});
        _last_pts = pts;
    }

private:
    std::thread _thread;
    std::atomic<bool> _done{false};
    std::atomic<std::uint64_t> _last_pts{0};
    std::vector<Arrival> _arrivals;  // the reading thread's until it is joined
};

class PageReader : public Reader {
public:
    PageReader(unsigned short port, const std::string& page_key) {
        _ws.next_layer().connect({net::ip::make_address("127.0.0.1"), port});
        _ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(boost::beast::http::field::origin, PAGE_ORIGIN);
        }));
        _ws.read_message_max(64u << 20);
        _ws.handshake("127.0.0.1:" + std::to_string(port), "/" + page_key);
    }

private:
    void _read_all() override {
        boost::beast::flat_buffer buffer;
        while (true) {
            _ws.read(buffer);
            if (_ws.got_binary() && buffer.size() >= 9) {
                const auto* bytes = static_cast<const std::uint8_t*>(buffer.data().data());
                std::uint64_t pts = 0;
                for (int i = 1; i <= 8; ++i) pts = (pts << 8) | bytes[i];
                _note(bytes[0], pts);
            }
            buffer.consume(buffer.size());
        }
    }
    void _shut_down() override {
        boost::system::error_code ignored;
        _ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    }

    net::io_context _io;
    websocket::stream<tcp::socket> _ws{_io};
};

// The far side of the bare relay: reads the packet stream as the receiver would.
class PacketReader : public Reader {
public:
    PacketReader() : _acceptor(_io, {net::ip::make_address("127.0.0.1"), 0}) {}
    unsigned short port() const { return _acceptor.local_endpoint().port(); }
    void accept() { _acceptor.accept(_socket); }

private:
    void _read_all() override {
        std::vector<std::uint8_t> payload;
        std::array<std::uint8_t, protocol::HEADER> head;
        while (true) {
            net::read(_socket, net::buffer(head));
            const auto header = protocol::parse_header(head);
            payload.resize(header.length);
            net::read(_socket, net::buffer(payload));
            _note(header.type, header.pts);
        }
    }
    void _shut_down() override {
        boost::system::error_code ignored;
        _socket.shutdown(tcp::socket::shutdown_both, ignored);
    }

    net::io_context _io;
    tcp::acceptor _acceptor;
    tcp::socket _socket{_io};
};

// ---- streaming ----

struct Written {
    std::vector<Clock::time_point> at;  // index: frame number
    std::vector<std::size_t> bytes;     // payload bytes of each frame
};

std::uint64_t pts_of(std::size_t frame, int fps) { return frame * 1'000'000ull / static_cast<std::uint64_t>(fps); }

// Writes the clip (looped) for `seconds`: at its frame rate when `paced`, else back to back.
Written stream(Sender& sender, const Clip& clip, int fps, double seconds, bool paced, bool session) {
    if (session) {
        const std::string info = R"({"width":)" + std::to_string(clip.size.width) + R"(,"height":)" +
                                 std::to_string(clip.size.height) + R"(,"fps":)" + std::to_string(fps) + "}";
        sender.send(protocol::TYPE_STREAM_INFO, 0, {reinterpret_cast<const std::uint8_t*>(info.data()), info.size()});
    }
    Written written;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / fps);
    const auto started = Clock::now();
    const auto until = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    const std::size_t count = paced ? static_cast<std::size_t>(std::lround(seconds * fps)) : SIZE_MAX;
    bool config_sent = false;
    for (std::size_t i = 0; i < count; ++i) {
        const Frame& frame = clip.frames[i % clip.frames.size()];
        if (paced) std::this_thread::sleep_until(started + period * i);
        else if (Clock::now() >= until) break;
        written.at.push_back(Clock::now());
        written.bytes.push_back(frame.payload.size());
        if (!frame.config.empty() && !config_sent) {
            sender.send(protocol::TYPE_CONFIG, pts_of(i, fps), frame.config);
            config_sent = true;  // a looped clip has the same parameter sets again
        }
        sender.send(frame.key ? protocol::TYPE_KEY_FRAME : protocol::TYPE_VIDEO_FRAME, pts_of(i, fps), frame.payload);
    }
    if (session) sender.send(protocol::TYPE_END, 0, {});
    return written;
}

struct Latency {
    std::vector<double> ms;
    std::vector<std::size_t> frame;  // the frame of each sample
    std::size_t missing = 0;
};

Latency latency_of(const Reader& reader, const Written& written, int fps) {
    std::unordered_map<std::uint64_t, std::size_t> frame_of;
    for (std::size_t i = 0; i < written.at.size(); ++i) frame_of[pts_of(i, fps)] = i;
    Latency latency;
    for (const Arrival& arrival : reader.arrivals())
        if (auto found = frame_of.find(arrival.pts); found != frame_of.end()) {
            latency.ms.push_back(milliseconds_between(written.at[found->second], arrival.at));
            latency.frame.push_back(found->second);
        }
    latency.missing = written.at.size() - latency.ms.size();
    return latency;
}

// "reader frame bytes key latency_ms" lines.
void dump(const fs::path& file, const std::vector<Latency>& latencies, const Written& written, const Clip& clip) {
    std::ofstream out(file);
    for (std::size_t reader = 0; reader < latencies.size(); ++reader)
        for (std::size_t i = 0; i < latencies[reader].ms.size(); ++i) {
            const std::size_t frame = latencies[reader].frame[i];
            out << reader + 1 << " " << frame << " " << written.bytes[frame] << " "
                << clip.frames[frame % clip.frames.size()].key << " " << latencies[reader].ms[i] << "\n";
        }
}

// The bare relay, started as this program's "copy-relay" mode; its first line is its port.
struct CopyRelay {
    std::unique_ptr<platform::Process> process;
    unsigned short port = 0;
};

CopyRelay start_copy_relay(unsigned short target) {
    CopyRelay relay;
    relay.process = platform::start_process(platform::executable_dir() / "vistrel-bench-relay",
                                            {"copy-relay", "--target", std::to_string(target)});
    const auto line = relay.process->read_line();
    if (!line) throw std::runtime_error("the copy relay did not start");
    relay.port = static_cast<unsigned short>(std::stoi(*line));
    return relay;
}

// ---- modes ----

struct Run {
    Written written;
    std::vector<std::unique_ptr<Reader>> readers;
    std::optional<CopyRelay> relay;
    double cpu_seconds = 0;
    double cpu_wall_seconds = 0;
};

// Connects the readers, streams, lets the readers drain. CPU time of `receiver_pid` (if any) is
// taken from just before the first write to the end of the drain.
Run run_stream(const Options& options, const Clip& clip, bool paced) {
    Run run;
    std::unique_ptr<Sender> sender;
    if (options.bare) {
        auto reader = std::make_unique<PacketReader>();
        run.relay = start_copy_relay(reader->port());
        sender = std::make_unique<Sender>("127.0.0.1", run.relay->port, false);
        reader->accept();
        run.readers.push_back(std::move(reader));
    } else {
        for (int i = 0; i < options.pages; ++i) run.readers.push_back(std::make_unique<PageReader>(HUB_PORT, options.page_key));
        sender = std::make_unique<Sender>(options.host, SESSION_PORT, true);
    }
    for (auto& reader : run.readers) reader->start();

    const double cpu_before = options.receiver_pid ? cpu_seconds(options.receiver_pid).value_or(-1) : -1;
    const auto cpu_from = Clock::now();
    run.written = stream(*sender, clip, options.fps, options.seconds, paced, !options.bare);
    const auto limit = Clock::now() + DRAIN_LIMIT;
    const std::uint64_t last_pts = pts_of(run.written.at.size() - 1, options.fps);
    for (auto& reader : run.readers) reader->stop_after(last_pts, limit);
    if (cpu_before >= 0) {
        run.cpu_seconds = cpu_seconds(options.receiver_pid).value_or(cpu_before) - cpu_before;
        run.cpu_wall_seconds = std::chrono::duration<double>(Clock::now() - cpu_from).count();
    }
    sender->finish();
    if (run.relay) run.relay->process->wait(5s);
    return run;
}

std::string case_key(const Options& options) {
    return options.bare ? std::string("bare") : "vistrel_" + std::to_string(options.pages) + "page";
}

double clip_mbps(const Clip& clip, int fps) {
    return static_cast<double>(clip.frame_bytes) * 8 * fps / static_cast<double>(clip.frames.size()) / 1e6;
}

int latency_mode(const Options& options) {
    const Clip clip = load_clip(options.clip);
    std::cout << "relay latency, " << (options.bare ? "bare copy relay" : "Vistrel receiver") << ", "
              << options.pages << " page(s), " << clip.size.width << "x" << clip.size.height << "@" << options.fps
              << ", clip " << clip_mbps(clip, options.fps) << " Mbit/s, " << options.seconds << " s" << std::endl;
    const Run run = run_stream(options, clip, true);
    const std::string key = "latency_" + case_key(options);
    double worst_p50 = 0, worst_p99 = 0, worst_max = 0;
    std::size_t missing = 0, over_1ms = 0, samples = 0;
    std::vector<Latency> latencies;
    for (std::size_t i = 0; i < run.readers.size(); ++i) {
        const Latency& latency = latencies.emplace_back(latency_of(*run.readers[i], run.written, options.fps));
        const double p50 = percentile(latency.ms, 50), p90 = percentile(latency.ms, 90);
        const double p99 = percentile(latency.ms, 99), max = percentile(latency.ms, 100);
        std::cout << "  reader " << i + 1 << ": p50 " << p50 << " ms, p90 " << p90 << " ms, p99 " << p99
                  << " ms, max " << max << " ms (" << latency.ms.size() << " of " << run.written.at.size()
                  << " frames)" << std::endl;
        worst_p50 = std::max(worst_p50, p50);
        worst_p99 = std::max(worst_p99, p99);
        worst_max = std::max(worst_max, max);
        missing += latency.missing;
        over_1ms += static_cast<std::size_t>(std::count_if(latency.ms.begin(), latency.ms.end(), [](double ms) { return ms > 1.0; }));
        samples += latency.ms.size();
    }
    if (!options.dump.empty()) dump(options.dump, latencies, run.written, clip);
    std::cout << "figure " << figure(key + "_p50_ms", worst_p50, 3) << "\n"
              << "figure " << figure(key + "_p99_ms", worst_p99, 3) << "\n"
              << "figure " << figure(key + "_max_ms", worst_max, 3) << "\n"
              << "figure " << figure(key + "_frames", static_cast<double>(run.written.at.size()), 0) << "\n"
              << "figure " << figure(key + "_missing", static_cast<double>(missing), 0) << "\n"
              << "figure " << figure(key + "_over_1ms_percent", samples ? 100.0 * over_1ms / samples : 0, 1) << "\n"
              << "figure " << figure("clip_mbps_" + std::to_string(options.fps), clip_mbps(clip, options.fps)) << "\n";
    if (options.receiver_pid && run.cpu_wall_seconds > 0) {
        const double per_minute = run.cpu_seconds / run.cpu_wall_seconds * 60;
        std::cout << "  receiver CPU: " << run.cpu_seconds << " s over " << run.cpu_wall_seconds << " s" << std::endl;
        std::cout << "figure " << figure("cpu_" + case_key(options) + "_seconds_per_minute", per_minute) << "\n"
                  << "figure " << figure("cpu_" + case_key(options) + "_percent_core", per_minute / 60 * 100) << "\n"
                  << "figure " << figure("rss_" + case_key(options) + "_mib", status_mib(options.receiver_pid, "VmRSS").value_or(0))
                  << "\n"
                  << "figure " << figure("rss_" + case_key(options) + "_peak_mib", status_mib(options.receiver_pid, "VmHWM").value_or(0))
                  << "\n";
    }
    std::cout.flush();
    return missing == 0 ? 0 : 1;
}

double throughput_mbps(const Options& options, const Clip& clip) {
    const Run run = run_stream(options, clip, false);
    const Reader& reader = *run.readers.front();
    if (reader.arrivals().empty()) throw std::runtime_error("nothing arrived");
    std::unordered_map<std::uint64_t, std::size_t> frame_of;
    for (std::size_t i = 0; i < run.written.at.size(); ++i) frame_of[pts_of(i, options.fps)] = i;
    double bytes = 0;
    for (const Arrival& arrival : reader.arrivals()) bytes += static_cast<double>(run.written.bytes[frame_of.at(arrival.pts)]);
    const double seconds = std::chrono::duration<double>(reader.arrivals().back().at - run.written.at.front()).count();
    const double mbps = bytes * 8 / seconds / 1e6;
    std::cout << "  " << (options.bare ? "bare copy relay" : "Vistrel receiver") << ": "
              << reader.arrivals().size() << " frames, " << bytes / 1e6 << " MB in " << seconds << " s = " << mbps
              << " Mbit/s" << std::endl;
    return mbps;
}

// Three rounds, each the receiver then the bare relay, so that a change of the machine's load
// falls on both; the medians are compared.
int throughput_mode(Options options) {
    constexpr int ROUNDS = 3;
    const Clip clip = load_clip(options.clip);
    std::cout << "relay throughput, frames back to back for " << options.seconds << " s each, " << ROUNDS
              << " rounds" << std::endl;
    options.pages = 1;
    std::vector<double> vistrel_rounds, bare_rounds;
    for (int round = 0; round < ROUNDS; ++round) {
        options.bare = false;
        vistrel_rounds.push_back(throughput_mbps(options, clip));
        options.bare = true;
        bare_rounds.push_back(throughput_mbps(options, clip));
    }
    const double vistrel = percentile(vistrel_rounds, 50);
    const double bare = percentile(bare_rounds, 50);
    std::cout << "figure " << figure("throughput_vistrel_mbps", vistrel, 0) << "\n"
              << "figure " << figure("throughput_bare_mbps", bare, 0) << "\n"
              << "figure " << figure("throughput_ratio_percent", vistrel / bare * 100, 1) << std::endl;
    return 0;
}

// The bare relay: one connection in, one out, bytes copied as they come. Ends at the sender's
// end of stream, or after two minutes whatever happens.
int copy_relay_mode(const Options& options) {
    alarm(120);
    net::io_context io;
    tcp::acceptor acceptor(io, {net::ip::make_address("127.0.0.1"), 0});
    std::cout << acceptor.local_endpoint().port() << std::endl;
    tcp::socket in(io), out(io);
    acceptor.accept(in);
    out.connect({net::ip::make_address("127.0.0.1"), options.target});
    out.set_option(tcp::no_delay(true));
    std::vector<char> buffer(256 * 1024);
    boost::system::error_code error;
    while (true) {
        const std::size_t got = in.read_some(net::buffer(buffer), error);
        if (error) break;
        net::write(out, net::buffer(buffer.data(), got), error);
        if (error) break;
    }
    out.shutdown(tcp::socket::shutdown_send, error);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const Options options = parse(argc, argv);
        if (options.mode == "latency") return latency_mode(options);
        if (options.mode == "throughput") return throughput_mode(options);
        if (options.mode == "copy-relay") return copy_relay_mode(options);
        throw std::invalid_argument("unknown mode " + options.mode);
    } catch (const std::exception& error) {
        std::cerr << "vistrel-bench-relay: " << error.what() << std::endl;
        return 2;
    }
}
