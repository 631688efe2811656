// The receiver as the application builds it, on its real ports inside the test's network
// namespace, with a page on the hub and a stand-in user: the fixture of the load suites.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_store.hpp"
#include "load_support.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace vistrel::testing {

using namespace std::chrono_literals;

inline constexpr const char* NAMESPACE_ADDRESS = "192.168.1.20";  // the namespace's link (CMakeLists.txt)

// Small TCP buffers in this namespace only, so that what the kernel may hold between the sender
// and a page is a few hundred kilobytes and a missing back-pressure cannot hide in it.
inline bool shrink_tcp_buffers() {
    for (const char* name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        std::ofstream(name) << "4096 32768 131072";
        std::ifstream check(name);
        int low = 0, initial = 0, high = 0;
        check >> low >> initial >> high;
        if (high != 131072) return false;
    }
    return true;
}

// The receiver as the application builds it, with its real ports, interfaces and mDNS, a page on
// the hub, and a stand-in user who allows, or leaves the prompt waiting.
class LiveReceiver : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("VISTREL_NETNS")) GTEST_SKIP() << "binds the receiver's ports: runs inside run-in-netns only";
        if (small_buffers) {
            ASSERT_TRUE(shrink_tcp_buffers()) << "the namespace's TCP buffer limits";
        }
        settings = std::make_unique<SettingsStore>(dir / "settings.json");
        arbiter = std::make_unique<SessionArbiter>(dir.path());
        approval = std::make_unique<ConnectionApprovalManager>(hub, approval_wait);
        receiver = std::make_unique<VistrelReceiver>(hub, *settings, *arbiter, *approval, receiver_options);
        approval->set_notification_handler([this](const PendingApproval& pending) {
            ++prompts;
            if (user) return user(pending);
            if (allow) approval->respond(pending.token, true);
        });
        receiver->start();
        ASSERT_TRUE(hub.wait_listening(5s));
        ASSERT_TRUE(eventually([this] { return receiver->is_video_listening(); }));
        page = std::make_unique<PageClient>(hub);
        ASSERT_TRUE(page->read_text_containing("\"kind\": \"status\""));
    }
    void TearDown() override {
        if (approval) approval->shutdown();
        if (receiver) receiver->shutdown();
        receiver.reset();
    }

    std::unique_ptr<RawSender> connect(const std::string& address = "127.0.0.1") {
        return std::make_unique<RawSender>(receiver->video_port(), address);
    }
    // `count` connections, each saying `first_words` (nothing when empty). Paced a little, so that
    // the burst does not overflow the listen backlog of 32: a dropped SYN would only cost the
    // client a retransmission a second later.
    std::vector<std::unique_ptr<RawSender>> connect_many(std::size_t count,
                                                         const std::function<std::string(std::size_t)>& first_words) {
        std::vector<std::unique_ptr<RawSender>> senders;
        for (std::size_t i = 0; i < count; ++i) {
            senders.push_back(connect());
            if (const std::string words = first_words(i); !words.empty()) senders.back()->send(words);
            std::this_thread::sleep_for(2ms);
        }
        return senders;
    }
    std::filesystem::path lock_file() const { return arbiter->path; }

    // Says hello as `device` and expects READY from the allowing user.
    std::unique_ptr<RawSender> start_session(const std::string& device, const std::string& address = "127.0.0.1") {
        allow = true;
        auto sender = connect(address);
        sender->send(hello(device));
        const std::string reply = sender->read_line();
        EXPECT_TRUE(reply.starts_with(protocol::READY_PREFIX)) << device << ": " << reply;
        return sender;
    }
    // The reply to a hello from a fresh connection.
    std::string reply_to_hello(const std::string& device) { return reply_to_hello_from(device, "127.0.0.1"); }
    std::string reply_to_hello_from(const std::string& device, const std::string& address) {
        auto sender = connect(address);
        sender->send(hello(device));
        return sender->read_line();
    }
    // The page's next session-ended status, skipping frames and other messages.
    std::optional<std::string> next_session_end() { return page->read_text_containing(SESSION_ENDED_TITLE, 15s); }

    bool small_buffers = false;
    ReceiverOptions receiver_options;  // the program's own unless a suite changes them
    std::chrono::milliseconds approval_wait = APPROVAL_TIMEOUT;  // set in a suite's constructor
    // When set (in a suite's constructor), the user instead of `allow`: sees every prompt.
    std::function<void(const PendingApproval&)> user;
    LogCapture logs;
    TempDir dir;
    PlayerHub hub;  // 45882
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<SessionArbiter> arbiter;
    std::unique_ptr<ConnectionApprovalManager> approval;
    std::unique_ptr<VistrelReceiver> receiver;
    std::unique_ptr<PageClient> page;
    std::atomic<bool> allow{true};
    std::atomic<int> prompts{0};
};

}  // namespace vistrel::testing
