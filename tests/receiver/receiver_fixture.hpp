// A receiver on 127.0.0.1 with a real hub, arbiter and approval manager, a page client and raw
// sender sockets. Nothing is announced: the interface list is fixed, the mDNS announcer is a
// recording stand-in and the UDP responder listens on an ephemeral loopback port.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>


#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/settings_store.hpp"
#include "player/player_hub.hpp"
#include "receiver/protocol.hpp"
#include "receiver/vistrel_receiver.hpp"
#include "recording_announcer.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/log_capture.hpp"
#include "support/poll_readable.hpp"
#include "support/page_client.hpp"
#include "support/temp_dir.hpp"

namespace vistrel::testing {

using namespace std::chrono_literals;

template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// A sender's end of a connection, with reads that give up after a deadline.
class RawSender {
public:
    // `from`: the local address to send from (another host on the LAN, played on loopback).
    explicit RawSender(unsigned short port, const std::string& address = "127.0.0.1", const std::string& from = "")
        : _socket(_io) {
        if (!from.empty()) {
            _socket.open(boost::asio::ip::tcp::v4());
            _socket.bind({boost::asio::ip::make_address(from), 0});
        }
        _socket.connect({boost::asio::ip::make_address(address), port});
    }
    // True while the receiver has not closed the connection: one byte more goes out.
    bool send_byte() {
        boost::system::error_code ec;
        boost::asio::write(_socket, boost::asio::buffer(" ", 1), ec);
        return !ec;
    }
    void send(const std::string& bytes) { boost::asio::write(_socket, boost::asio::buffer(bytes)); }
    void send(const std::vector<std::uint8_t>& bytes) { boost::asio::write(_socket, boost::asio::buffer(bytes)); }
    void send_packet(std::uint8_t type, std::uint64_t pts, const std::vector<std::uint8_t>& payload) {
        send(protocol::encode_packet(type, pts, payload));
    }
    // One line with its LF; empty when the connection closed or nothing came in time.
    std::string read_line(std::chrono::milliseconds limit = 10s) {
        _wait_readable_until(limit, [this] { return _pending.find('\n') != std::string::npos; });
        const auto end = _pending.find('\n');
        if (end == std::string::npos) return {};
        std::string line = _pending.substr(0, end + 1);
        _pending.erase(0, end + 1);
        return line;
    }
    // True when the receiver closed the connection (and sent nothing more) within the limit.
    bool closed_without_data(std::chrono::milliseconds limit = 10s) {
        _wait_readable_until(limit, [] { return false; });
        return _closed && _pending.empty();
    }
    void close() {
        boost::system::error_code ignored;
        _socket.close(ignored);
    }

private:
    template <class Done>
    void _wait_readable_until(std::chrono::milliseconds limit, Done done) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && !_closed) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            if (!vistrel::testing::poll_readable(_socket.native_handle(), std::min(left, std::chrono::milliseconds(100))))
                continue;
            char buffer[4096];
            boost::system::error_code ec;
            const std::size_t got = _socket.read_some(boost::asio::buffer(buffer), ec);
            if (ec) {
                _closed = true;
                break;
            }
            _pending.append(buffer, got);
        }
    }
    boost::asio::io_context _io;
    boost::asio::ip::tcp::socket _socket;
    std::string _pending;
    bool _closed = false;
};

inline std::string hello(const std::string& device = "Pad", const std::string& protocol_member = "2",
                         const std::string& extra = R"(,"sourceWidth":1920,"sourceHeight":1200)") {
    return R"({"type":"hello","protocol":)" + protocol_member + R"(,"codec":"h264","deviceName":")" + device + "\"" +
           extra + "}\n";
}

// Ephemeral ports on 127.0.0.1 and the recording announcer: nothing reaches a real interface.
inline ReceiverOptions loopback_options(AnnouncementLog& announcements) {
    ReceiverOptions options;
    options.bind_address = "127.0.0.1";
    options.video_port = 0;
    options.discovery_port = 0;
    options.open_announcer = announcements.factory();
    return options;
}

class ReceiverFixture : public ::testing::Test {
protected:
    void SetUp() override {
        settings = std::make_unique<SettingsStore>(dir / "settings.json");
        hub = std::make_unique<PlayerHub>(0);
        arbiter = std::make_unique<SessionArbiter>(dir.path());
        approval = std::make_unique<ConnectionApprovalManager>(*hub, 3s);
        ReceiverOptions options = loopback_options(announcements);
        options.first_line_timeout = 500ms;
        options.list_interfaces = [] {
            return std::vector<InterfaceAddress>{{"WLAN", "192.168.1.20", "255.255.255.0", "192.168.1.255", false}};
        };
        receiver = std::make_unique<VistrelReceiver>(*hub, *settings, *arbiter, *approval, options);
        approval->set_notification_handler([this](const PendingApproval& pending) {
            ++requests;
            if (const int mode = answer.load(); mode != NO_ANSWER) approval->respond(pending.token, mode == ALLOW);
        });
        receiver->start();
        ASSERT_TRUE(hub->wait_listening(5s));
        ASSERT_TRUE(eventually([this] { return receiver->is_video_listening(); }));
    }
    void TearDown() override {
        approval->shutdown();
        if (receiver) receiver->shutdown();
        receiver.reset();
    }

    unsigned short port() const { return receiver->video_port(); }
    std::filesystem::path lock_file() const { return dir / "session.lock"; }

    // Connects, says hello and expects READY.
    std::unique_ptr<RawSender> start_session(const std::string& device = "Pad") {
        answer = ALLOW;
        auto sender = std::make_unique<RawSender>(port());
        sender->send(hello(device));
        const std::string reply = sender->read_line();
        EXPECT_TRUE(reply.starts_with("VISTREL/2 READY ")) << reply;
        return sender;
    }

    LogCapture logs;
    TempDir dir;
    AnnouncementLog announcements;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<PlayerHub> hub;
    std::unique_ptr<SessionArbiter> arbiter;
    std::unique_ptr<ConnectionApprovalManager> approval;
    std::unique_ptr<VistrelReceiver> receiver;
    static constexpr int NO_ANSWER = 0, ALLOW = 1, DENY = 2;
    std::atomic<int> answer{NO_ANSWER};  // how the stand-in user answers the prompt
    std::atomic<int> requests{0};
};

}  // namespace vistrel::testing
