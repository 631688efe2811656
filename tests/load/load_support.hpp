// Pieces the load and fault tests share: a scripted session whose every frame carries its own
// number (so a lost, repeated or reordered frame shows), the frame messages a page must receive
// for it, a sender that streams it on a thread of its own, a page reader on a thread of its own,
// a wait for a progress count to settle (how a test sees back-pressure), and a count of lines in
// a log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "player/player_hub.hpp"
#include "receiver/protocol.hpp"
#include "receiver/receiver_fixture.hpp"
#include "support/page_client.hpp"

namespace vistrel::testing {

inline constexpr const char* SESSION_ENDED_TITLE = "投屏已结束";

// How often `needle` stands in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
    return count;
}

struct Packet {
    std::uint8_t type = 0;
    std::uint64_t pts = 0;
    std::vector<std::uint8_t> payload;
};

// `size` bytes that differ from frame to frame and along the frame.
inline std::vector<std::uint8_t> numbered_bytes(std::size_t number, std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(number * 7919 + i * 31 + (i >> 8));
    return bytes;
}

// A stream info, a configuration, then `frames` frames, every 30th a key frame (without the
// configuration in front, so the receiver puts it there). Sizes vary between half and one and a
// half times `frame_bytes`.
inline std::vector<Packet> numbered_stream(std::size_t frames, std::size_t frame_bytes) {
    const std::string info = R"({"width":1280,"height":720,"fps":30})";
    std::vector<Packet> packets;
    packets.push_back({protocol::TYPE_STREAM_INFO, 0, {info.begin(), info.end()}});
    packets.push_back({protocol::TYPE_CONFIG, 0, {0, 0, 0, 1, 0x67, 0x42, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}});
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t size = frame_bytes / 2 + (i * 7877) % (frame_bytes + 1);
        const std::uint8_t type = i % 30 == 0 ? protocol::TYPE_KEY_FRAME : protocol::TYPE_VIDEO_FRAME;
        packets.push_back({type, i * 33'333, numbered_bytes(i, size)});
    }
    return packets;
}

inline std::size_t payload_bytes(const std::vector<Packet>& packets, std::size_t from, std::size_t to) {
    std::size_t total = 0;
    for (std::size_t i = from; i < to && i < packets.size(); ++i) total += packets[i].payload.size();
    return total;
}

// The frame messages (type, big-endian pts, payload) a page must see for `packets`, in order.
inline std::vector<std::string> expected_frame_messages(const std::vector<Packet>& packets) {
    std::vector<std::string> messages;
    std::vector<std::uint8_t> config;
    for (const Packet& packet : packets) {
        if (packet.type == protocol::TYPE_STREAM_INFO) continue;
        if (packet.type == protocol::TYPE_CONFIG) config = packet.payload;
        std::string message(1, static_cast<char>(packet.type));
        for (int byte = 7; byte >= 0; --byte) message += static_cast<char>(packet.pts >> (8 * byte));
        if (packet.type == protocol::TYPE_KEY_FRAME) message.append(config.begin(), config.end());
        message.append(packet.payload.begin(), packet.payload.end());
        messages.push_back(std::move(message));
    }
    return messages;
}

// Index of the first frame message that differs, is missing or is extra; empty when all match.
inline std::optional<std::size_t> first_mismatch(const std::vector<std::string>& got,
                                                 const std::vector<std::string>& expected) {
    for (std::size_t i = 0; i < std::min(got.size(), expected.size()); ++i)
        if (got[i] != expected[i]) return i;
    if (got.size() != expected.size()) return std::min(got.size(), expected.size());
    return std::nullopt;
}

// Streams `packets` and then END over an accepted session on a thread of its own. A blocked
// write blocks that thread only; `sent()` tells how far it got.
class StreamingSender {
public:
    StreamingSender(RawSender& sender, const std::vector<Packet>& packets)
        : _thread([this, &sender, &packets] { _run(sender, packets); }) {}
    ~StreamingSender() { finish(); }
    StreamingSender(const StreamingSender&) = delete;
    StreamingSender& operator=(const StreamingSender&) = delete;

    // Packets written whole so far.
    std::size_t sent() const { return _sent.load(); }
    // Waits for the thread; empty when everything (END included) was written, else the failure.
    std::optional<std::string> finish() {
        if (_thread.joinable()) _thread.join();
        return _failure;
    }

private:
    void _run(RawSender& sender, const std::vector<Packet>& packets) {
        try {
            for (const Packet& packet : packets) {
                sender.send_packet(packet.type, packet.pts, packet.payload);
                ++_sent;
            }
            sender.send_packet(protocol::TYPE_END, 0, {});
        } catch (const std::exception& error) {
            _failure = error.what();
        }
    }

    std::atomic<std::size_t> _sent{0};
    std::optional<std::string> _failure;  // written by the thread, read after join
    std::thread _thread;
};

// Reads one page on a thread of its own until the session-ended status arrives (or the page hears
// nothing for a long while), keeping every frame message.
class PageCollector {
public:
    explicit PageCollector(PageClient& page) : _thread([this, &page] { _run(page); }) {}
    ~PageCollector() { _join(); }
    PageCollector(const PageCollector&) = delete;
    PageCollector& operator=(const PageCollector&) = delete;

    std::size_t received() const { return _received.load(); }
    // Waits for the end; the frame messages in arrival order.
    const std::vector<std::string>& frames() {
        _join();
        return _frames;
    }
    // Waits for the end; whether it was the session-ended status (not silence).
    bool saw_session_end() {
        _join();
        return _ended;
    }

private:
    void _run(PageClient& page) {
        while (const auto message = page.read(std::chrono::seconds(30))) {
            if (message->binary) {
                _frames.push_back(message->data);
                ++_received;
            } else if (message->data.find(SESSION_ENDED_TITLE) != std::string::npos) {
                _ended = true;
                return;
            }
        }
    }
    void _join() {
        if (_thread.joinable()) _thread.join();
    }

    std::vector<std::string> _frames;  // the thread's until joined
    std::atomic<std::size_t> _received{0};
    bool _ended = false;
    std::thread _thread;
};

// The value a progress count settles at: unchanged for `quiet` in a row, or `limit` reached
// (nothing held it back). The waits only decide when to look; tests assert on the value.
template <class Progress>
std::size_t settled_value(Progress progress, std::size_t limit,
                          std::chrono::milliseconds quiet = std::chrono::milliseconds(1000)) {
    using clock = std::chrono::steady_clock;
    const auto give_up = clock::now() + std::chrono::seconds(60);
    std::size_t last = progress();
    auto unchanged_since = clock::now();
    while (last < limit && clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const std::size_t now = progress();
        if (now != last) {
            last = now;
            unchanged_since = clock::now();
        } else if (clock::now() - unchanged_since >= quiet) {
            break;
        }
    }
    return last;
}

}  // namespace vistrel::testing
