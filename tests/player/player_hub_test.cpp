#include "player/player_hub.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <future>
#include <thread>

#include "log_capture.hpp"
#include "support/page_client.hpp"

namespace vistrel {
namespace {

using testing::LogCapture;
using testing::PageClient;
using namespace std::chrono_literals;

const std::string DEFAULT_STATUS_MESSAGE =
    R"({"kind": "status", "state": "waiting", "title": "等待设备连接", )"
    R"("detail": "Android 打开“Tavrin”；iPad 打开“控制中心 → 屏幕镜像”", "deviceName": "", )"
    R"("width": 0, "height": 0, "fps": 0, "quality": "auto", "protocol": "", "bitrate": 0, )"
    R"("latencyMs": -1.0, "decoder": ""})";

// Page events the handler was given, in order; a test waits for the ones it expects.
class EventLog {
public:
    void add(const Json& event) {
        {
            std::lock_guard guard(_lock);
            _events.push_back(event);
        }
        _changed.notify_all();
    }
    // Waits for the event named `name` and returns every event up to and including it.
    std::vector<Json> until(const std::string& name) {
        std::unique_lock lock(_lock);
        std::vector<Json> taken;
        const bool found = _changed.wait_for(lock, 10s, [&] {
            while (!_events.empty()) {
                taken.push_back(_events.front());
                _events.pop_front();
                if (taken.back().value("event", "") == name) return true;
            }
            return false;
        });
        if (!found) ADD_FAILURE() << "event " << name << " never reached the handler";
        return taken;
    }

private:
    std::mutex _lock;  // guards _events
    std::condition_variable _changed;
    std::deque<Json> _events;
};

// A hub serving on an ephemeral loopback port on its own thread, as the receiver runs it.
class HubTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogCapture::instance();
        _serving = std::thread([this] { hub.serve(stop); });
        ASSERT_TRUE(hub.wait_listening(10s));
        port = hub.bound_port();
    }
    void TearDown() override {
        hub.shutdown();
        _serving.join();
    }

    // A page that has its first message (the status) read, so it is in the client set.
    std::unique_ptr<PageClient> connected_page() {
        auto page = std::make_unique<PageClient>(hub);
        EXPECT_TRUE(page->read_text_containing("\"kind\": \"status\""));
        return page;
    }

    bool wait_for_clients(std::size_t count) {
        for (int i = 0; i < 1000; ++i) {
            if (hub.client_count() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    EventLog events;  // declared before the hub: hooks may use it until the hub is gone
    Event stop;
    PlayerHub hub{0};
    unsigned short port = 0;

private:
    std::thread _serving;
};

TEST_F(HubTest, NewPageGetsTheDefaultStatusFirst) {
    PageClient page(hub);
    const auto first = page.read();
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->binary);
    EXPECT_EQ(first->data, DEFAULT_STATUS_MESSAGE);
}

TEST_F(HubTest, NewPageGetsTheWaitingApprovalAfterTheStatus) {
    // Installed after serving began: the hub reads the hook when a page connects.
    const std::string request = R"({"kind": "approval-request", "token": "t1", "timeoutSeconds": 30})";
    hub.set_pending_approval_provider([&request] { return std::optional<std::string>(request); });
    PageClient page(hub);
    const auto first = page.read();
    const auto second = page.read();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->data, DEFAULT_STATUS_MESSAGE);
    EXPECT_EQ(second->data, request);
}

TEST_F(HubTest, NoWaitingApprovalMeansTheStatusAlone) {
    hub.set_pending_approval_provider([] { return std::optional<std::string>(); });
    auto page = connected_page();
    hub.broadcast("next");
    const auto message = page->read();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, "next");
}

TEST_F(HubTest, SetStatusReachesPagesObserverAndLaterPages) {
    auto page = connected_page();
    std::promise<ReceiverStatus> observed;
    hub.set_status_handler([&observed](const ReceiverStatus& status) { observed.set_value(status); });

    ReceiverStatus streaming;
    streaming.state = "streaming";
    streaming.device_name = "Pad “α”";
    streaming.width = 1920;
    streaming.latency_ms = 12.0;
    hub.set_status(streaming);

    const auto message = page->read();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->data, streaming.to_message());
    EXPECT_EQ(observed.get_future().get(), streaming);
    EXPECT_EQ(hub.status(), streaming);
    PageClient later(hub);
    EXPECT_EQ(later.read()->data, streaming.to_message());
}

TEST_F(HubTest, FailingObserverIsLoggedAndPagesStillGetTheStatus) {
    auto page = connected_page();
    hub.set_status_handler([](const ReceiverStatus&) { throw std::runtime_error("tray gone"); });
    const auto mark = LogCapture::instance().mark();
    ReceiverStatus status;
    status.title = "新状态";
    hub.set_status(status);
    EXPECT_EQ(page->read()->data, status.to_message());
    const std::string log = LogCapture::instance().text(mark);
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_NE(log.find("Unable to update receiver status observer"), std::string::npos);
    EXPECT_NE(log.find("tray gone"), std::string::npos);
}

TEST_F(HubTest, FrameMessageIsPrefixAndPayloadInOneBinaryMessage) {
    auto page = connected_page();
    const std::vector<std::uint8_t> payload = {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x84};
    hub.broadcast_frame(FRAME_KEY, 0xF102030405060708ULL, payload);
    const std::string expected{
        "\x02"                                  // packet type: key frame
        "\xF1\x02\x03\x04\x05\x06\x07\x08"      // pts, big-endian, top bit set
        "\x00\x00\x00\x01\x65\x88\x84",         // payload as given
        16};
    const auto message = page->read();
    ASSERT_TRUE(message);
    EXPECT_TRUE(message->binary);
    EXPECT_EQ(message->data, expected);

    std::vector<std::uint8_t> large(3 * 1024 * 1024);
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7);
    hub.broadcast_frame(FRAME_DELTA, 1, large);
    const auto big = page->read();
    ASSERT_TRUE(big);
    ASSERT_EQ(big->data.size(), FRAME_PREFIX_SIZE + large.size());
    EXPECT_EQ(big->data.substr(0, FRAME_PREFIX_SIZE), std::string("\x03\0\0\0\0\0\0\0\x01", 9));
    EXPECT_TRUE(std::equal(large.begin(), large.end(), big->data.begin() + FRAME_PREFIX_SIZE,
                           [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

TEST_F(HubTest, BroadcastSkipsABrokenPageAndDropsItFromTheSet) {
    // The broken page's thread waits in the event handler, so only a send can notice the break.
    auto entered = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    hub.set_event_handler([entered, released = release->get_future().share()](const Json&) {
        entered->set_value();
        released.wait();
        return true;
    });
    struct Release {
        std::shared_ptr<std::promise<void>> gate;
        ~Release() { gate->set_value(); }
    } release_at_end{release};

    auto broken = connected_page();
    auto healthy = connected_page();
    ASSERT_EQ(hub.client_count(), 2u);
    broken->send_text(R"({"event":"hold"})");
    entered->get_future().wait();
    broken->reset();

    int sent = 0;
    while (hub.client_count() == 2 && sent < 50) hub.broadcast("frame " + std::to_string(sent++));
    EXPECT_EQ(hub.client_count(), 1u);
    for (int i = 0; i < sent; ++i) {
        const auto message = healthy->read();
        ASSERT_TRUE(message);
        EXPECT_EQ(message->data, "frame " + std::to_string(i));
    }
}

TEST_F(HubTest, ClosedPagesLeaveTheSet) {
    auto closed = connected_page();
    auto dropped = connected_page();
    auto staying = connected_page();
    closed->close();
    dropped->drop();
    EXPECT_TRUE(wait_for_clients(1));
    hub.broadcast("still here");
    EXPECT_EQ(staying->read()->data, "still here");
}

// `pattern` with "{key}" as the hub's secret, "{other}" as a secret of the same length that
// differs in its last digit, "{short}" as the secret without its first digit, "{port}" as the
// hub's port.
std::string expand(std::string pattern, const PlayerHub& hub) {
    std::string other = hub.page_secret();
    other.back() = other.back() == '0' ? '1' : '0';
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{key}", hub.page_secret()},
                                      {"{other}", other}, {"{short}", hub.page_secret().substr(1)},
                                      {"{port}", std::to_string(hub.bound_port())}})
        for (auto at = pattern.find(mark); at != std::string::npos; at = pattern.find(mark))
            pattern.replace(at, mark.size(), value);
    return pattern;
}

struct HandshakeCase {
    const char* name;
    std::string path;    // as expand() reads it
    std::string origin;  // empty: no Origin header
    std::string host;    // as expand() reads it
    bool accepted;
};
void PrintTo(const HandshakeCase& c, std::ostream* out) { *out << c.name; }


class HubHandshakeTest : public HubTest, public ::testing::WithParamInterface<HandshakeCase> {};

TEST_P(HubHandshakeTest, SecretOriginAndHostAreChecked) {
    const std::string path = expand(GetParam().path, hub);
    const std::string host = expand(GetParam().host, hub);
    if (GetParam().accepted) {
        PageClient page(port, path, GetParam().origin, host);
        EXPECT_EQ(page.read()->data, DEFAULT_STATUS_MESSAGE);
    } else {
        EXPECT_THROW(PageClient(port, path, GetParam().origin, host), boost::system::system_error);
        EXPECT_EQ(hub.client_count(), 0u);
    }
}

constexpr const char* PAGE_ORIGIN = "http://127.0.0.1:45881";

INSTANTIATE_TEST_SUITE_P(
    Cases, HubHandshakeTest,
    ::testing::Values(HandshakeCase{"PageOrigin", "/{key}", PAGE_ORIGIN, "127.0.0.1:{port}", true},
                      HandshakeCase{"NoOrigin", "/{key}", "", "127.0.0.1:{port}", true},
                      HandshakeCase{"Localhost", "/{key}", PAGE_ORIGIN, "localhost:{port}", true},
                      HandshakeCase{"ForeignOrigin", "/{key}", "http://evil.example", "127.0.0.1:{port}", false},
                      HandshakeCase{"OtherLoopbackOrigin", "/{key}", "http://localhost:45881", "127.0.0.1:{port}", false},
                      HandshakeCase{"NullOrigin", "/{key}", "null", "127.0.0.1:{port}", false},
                      HandshakeCase{"RebindingHost", "/{key}", "", "evil.example:{port}", false},
                      HandshakeCase{"HostWithoutPort", "/{key}", "", "127.0.0.1", false},
                      HandshakeCase{"HostWithOtherPort", "/{key}", "", "127.0.0.1:1", false},
                      HandshakeCase{"NoSecretNoOrigin", "/", "", "127.0.0.1:{port}", false},
                      HandshakeCase{"NoSecret", "/", PAGE_ORIGIN, "127.0.0.1:{port}", false},
                      HandshakeCase{"WrongSecret", "/{other}", PAGE_ORIGIN, "127.0.0.1:{port}", false},
                      HandshakeCase{"SecretLonger", "/{key}0", PAGE_ORIGIN, "127.0.0.1:{port}", false},
                      HandshakeCase{"SecretCut", "/{short}", PAGE_ORIGIN, "127.0.0.1:{port}", false},
                      HandshakeCase{"SecretWithSlash", "/{key}/", PAGE_ORIGIN, "127.0.0.1:{port}", false},
                      HandshakeCase{"SecretInQuery", "/?key={key}", PAGE_ORIGIN, "127.0.0.1:{port}", false},
                      HandshakeCase{"SecretFurtherDown", "/x/{key}", PAGE_ORIGIN, "127.0.0.1:{port}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// What the finding showed: another account's program, without the secret, took the approval
// token, the frames and the page slots, and could fill the log. Refused connections get none of
// it, reach no hook, log nothing, and leave every slot to the real page.
TEST_F(HubTest, AProgramWithoutTheSecretGetsNothingTakesNoSlotAndLogsNothing) {
    std::atomic<int> provider_calls{0};
    hub.set_pending_approval_provider([&provider_calls] {
        ++provider_calls;
        return std::optional<std::string>(R"({"kind": "approval-request", "token": "t1", "timeoutSeconds": 30})");
    });
    hub.set_event_handler([this](const Json& event) {
        events.add(event);
        return true;
    });
    const auto mark = LogCapture::instance().mark();
    for (int i = 0; i < 3 * 8; ++i) {
        for (const char* path : {"/", "/{other}", "/?key={key}"}) {
            const std::string origin = i % 2 == 0 ? "" : PAGE_ORIGIN;
            EXPECT_THROW(PageClient(port, expand(path, hub), origin, expand("127.0.0.1:{port}", hub)),
                         boost::system::system_error);
        }
    }
    EXPECT_EQ(hub.client_count(), 0u);
    EXPECT_EQ(provider_calls.load(), 0);
    EXPECT_EQ(LogCapture::instance().text(mark), "");

    std::vector<std::unique_ptr<PageClient>> pages;
    for (int i = 0; i < 8; ++i) {  // every page slot is still free
        pages.push_back(std::make_unique<PageClient>(hub));
        EXPECT_EQ(pages.back()->read()->data, DEFAULT_STATUS_MESSAGE);
        EXPECT_TRUE(pages.back()->read_text_containing("\"token\": \"t1\""));
    }
    pages.front()->send_text(R"({"event":"done"})");
    EXPECT_EQ(events.until("done").size(), 1u);
}

struct PageEventCase {
    const char* name;
    std::string sent;
    std::vector<std::string> logged;  // in this order
    bool handed_over;                 // reaches the event handler
};
void PrintTo(const PageEventCase& c, std::ostream* out) { *out << c.name; }


class HubEventTest : public HubTest, public ::testing::WithParamInterface<PageEventCase> {};

TEST_P(HubEventTest, EventsAreLoggedAndHandedOver) {
    hub.set_event_handler([this](const Json& event) {
        events.add(event);
        return event.value("event", "") != "malformed";
    });
    auto page = connected_page();
    const auto mark = LogCapture::instance().mark();
    page->send_text(GetParam().sent);
    // The connection stays open: the next event arrives after the case's one was dealt with.
    page->send_text(R"({"event":"done"})");
    const auto handed = events.until("done");

    EXPECT_EQ(handed.size(), GetParam().handed_over ? 2u : 1u);
    if (GetParam().handed_over) {
        EXPECT_EQ(handed.front(), Json::parse(GetParam().sent));
    }
    const std::string log = LogCapture::instance().text(mark);
    std::size_t at = 0;
    for (const auto& line : GetParam().logged) {
        at = log.find(" " + line + "\r\n", at);
        ASSERT_NE(at, std::string::npos) << "missing log line: " << line << "\nlog:\n" << log;
    }
    const std::size_t lines = static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    EXPECT_EQ(lines, GetParam().logged.size() + 1) << log;  // + the "done" event
}

const std::string LONG_TEXT = "长" + std::string(150, 'x') + "尾" + std::string(100, 'y');

std::string repeated(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HubEventTest,
    ::testing::Values(
        PageEventCase{"TextDetail",
                      R"({"event":"websocket-open","detail":"VideoDecoder=true; secure=true; decoder=missing"})",
                      {"Player event=websocket-open detail=VideoDecoder=true; secure=true; decoder=missing"},
                      true},
        PageEventCase{"ObjectDetail",
                      R"({"event":"player-stats","detail":{"received":60,"dropped":2,"rendered":58,"queue":1}})",
                      {R"(Player event=player-stats detail={"received":60,"dropped":2,"rendered":58,"queue":1})"},
                      true},
        PageEventCase{"NoEventMember", R"({"detail":"x"})", {"Player event=unknown detail=x"}, true},
        PageEventCase{"NoDetailMember", R"({"event":"error"})", {"Player event=error detail="}, true},
        PageEventCase{"MalformedForTheHandler", R"({"event":"malformed","detail":1})",
                      {"Player event=malformed detail=1", R"(Player message={"event":"malformed","detail":1})"},
                      true},
        PageEventCase{"NotJson", "hello {", {"Player message=hello {"}, false},
        PageEventCase{"Array", "[1, 2]", {"Player message=[1, 2]"}, false},
        PageEventCase{"Number", "42", {"Player message=42"}, false},
        PageEventCase{"LongTextCutTo200Characters", LONG_TEXT,
                      {"Player message=长" + std::string(150, 'x') + "尾" + std::string(48, 'y')}, false},
        // Cut as written: an escape counts by its length (6 for U+0085, 4 for U+0001), so
        // control characters cannot take six times the room of other text.
        PageEventCase{"ControlDetailCutAfterEscaping",
                      R"({"event":"error","detail":")" + repeated("\\u0085", 300) + "\"}",
                      {"Player event=error detail=" + repeated("\\u0085", 33) + "…"}, true},
        PageEventCase{"ControlEventCutAfterEscaping", R"({"event":")" + repeated("\\u2028", 300) + "\"}",
                      {"Player event=" + repeated("\\u2028", 33) + "… detail="}, true},
        PageEventCase{"ControlMessageCutAfterEscaping", std::string(300, '\x01'),
                      {"Player message=" + repeated("\\x01", 50)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A page that floods events gets a few lines in full; the rest are counted, so the log history
// survives. Every event still reaches the handler, and another page is logged on its own.
TEST_F(HubTest, AnEventFloodFromOnePageIsSummarised) {
    constexpr int FLOOD = 2000;
    hub.set_event_handler([this](const Json& event) {
        events.add(event);
        return true;
    });
    auto flooding = connected_page();
    auto quiet = connected_page();
    const auto mark = LogCapture::instance().mark();
    for (int i = 0; i < FLOOD; ++i) flooding->send_text(R"({"event":"error","detail":"flood\r\nforged"})");
    flooding->send_text(R"({"event":"done"})");
    EXPECT_EQ(events.until("done").size(), static_cast<std::size_t>(FLOOD + 1));
    quiet->send_text(R"({"event":"quiet-page"})");
    events.until("quiet-page");

    const std::string log = LogCapture::instance().text(mark);
    std::size_t flood_lines = 0;
    for (auto at = log.find("Player event=error detail=flood\\r\\nforged\r\n"); at != std::string::npos;
         at = log.find("Player event=error", at + 1))
        ++flood_lines;
    EXPECT_GE(flood_lines, 1u);
    EXPECT_LE(flood_lines, 20u) << "lines for " << FLOOD << " events";
    EXPECT_NE(log.find("Player event=quiet-page detail=\r\n"), std::string::npos);
    EXPECT_EQ(log.find("\nforged"), std::string::npos) << "remote text began a line of its own";
}

TEST_F(HubTest, BinaryFromThePageIsIgnored) {
    hub.set_event_handler([this](const Json& event) {
        events.add(event);
        return true;
    });
    auto page = connected_page();
    page->send_binary({0x7B, 0x7D});  // "{}" as binary
    page->send_text(R"({"event":"done"})");
    EXPECT_EQ(events.until("done").size(), 1u);
}

TEST_F(HubTest, AfterTheStopEventAPageEndsWithItsNextMessage) {
    auto page = connected_page();
    stop.set();
    page->send_text(R"({"event":"late"})");
    EXPECT_FALSE(page->read(10s));
    EXPECT_TRUE(wait_for_clients(0));
}

TEST_F(HubTest, ConcurrentShutdownsCloseEveryPageAndEndServe) {
    auto first = connected_page();
    auto second = connected_page();
    std::thread other([this] { hub.shutdown(); });
    hub.shutdown();
    other.join();
    EXPECT_EQ(hub.client_count(), 0u);
    EXPECT_FALSE(first->read(10s));
    EXPECT_FALSE(second->read(10s));
    hub.broadcast("nobody");  // nothing to send to, nothing to wait for
    // TearDown's join proves serve() returned.
}

TEST(HubLifeTest, TakenPortGivesTheErrorStatus) {
    LogCapture::instance();
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const unsigned short port = taken.local_endpoint().port();

    PlayerHub hub(port);
    std::promise<ReceiverStatus> observed;
    hub.set_status_handler([&observed](const ReceiverStatus& status) { observed.set_value(status); });
    const auto mark = LogCapture::instance().mark();
    Event stop;
    hub.serve(stop);  // returns: nothing to serve

    ReceiverStatus expected;
    expected.state = "error";
    expected.title = "播放器服务启动失败";
    expected.detail = "本地端口 " + std::to_string(port) + " 被占用";
    EXPECT_EQ(hub.status(), expected);
    EXPECT_EQ(observed.get_future().get(), expected);
    EXPECT_FALSE(hub.wait_listening(1s));
    const std::string log = LogCapture::instance().text(mark);
    EXPECT_NE(log.find("ERROR"), std::string::npos);
    EXPECT_NE(log.find("WebSocket bridge failed"), std::string::npos);
}

#ifndef _WIN32  // the socket is found through /proc
// The listening socket of this process bound to `port`, or -1.
int listening_socket_on(unsigned short port) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        int listening = 0;
        socklen_t flag_size = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.ss_family != AF_INET) continue;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_size) != 0 || !listening) continue;
        if (ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port) == port) return fd;
    }
    return -1;
}

TEST(HubLifeTest, ListeningSocketThatBreaksWhileServingGivesTheErrorStatus) {
    LogCapture::instance();
    PlayerHub hub(0);
    std::promise<ReceiverStatus> observed;
    hub.set_status_handler([&observed](const ReceiverStatus& status) { observed.set_value(status); });
    Event stop;
    auto serving = std::async(std::launch::async, [&] { hub.serve(stop); });
    ASSERT_TRUE(hub.wait_listening(10s));
    const unsigned short port = hub.bound_port();
    PageClient page(hub);
    ASSERT_TRUE(page.read_text_containing("\"kind\": \"status\""));
    const auto mark = LogCapture::instance().mark();

    const int listener = listening_socket_on(port);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);  // its pending accept fails: EINVAL

    ReceiverStatus expected;
    expected.state = "error";
    expected.title = "播放器服务启动失败";
    expected.detail = "本地端口 " + std::to_string(port) + " 被占用";
    auto status = observed.get_future();
    const bool told = status.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(told) << "the failure reached neither the status nor the observer";
    if (told) {
        EXPECT_EQ(status.get(), expected);
    }
    EXPECT_EQ(hub.status(), expected);
    EXPECT_NE(LogCapture::instance().text(mark).find("ERROR"), std::string::npos);
    EXPECT_NE(LogCapture::instance().text(mark).find("WebSocket bridge failed"), std::string::npos);
    hub.shutdown();
    EXPECT_EQ(serving.wait_for(10s), std::future_status::ready);
}

#endif

TEST(HubLifeTest, PortCanBeBoundAgainRightAfterShutdown) {
    LogCapture::instance();
    Event stop;
    unsigned short port = 0;
    {
        PlayerHub hub(0);
        std::thread serving([&] { hub.serve(stop); });
        ASSERT_TRUE(hub.wait_listening(10s));
        port = hub.bound_port();
        PageClient page(hub);
        EXPECT_TRUE(page.read());
        hub.shutdown();  // the hub closes first: its side of the connection stays in TIME_WAIT
        EXPECT_FALSE(page.read(10s));
        serving.join();
    }
    PlayerHub again(port);
    std::thread serving([&] { again.serve(stop); });
    EXPECT_TRUE(again.wait_listening(10s));
    again.shutdown();
    serving.join();
}

TEST(HubLifeTest, ServeAfterShutdownReturnsAtOnce) {
    PlayerHub hub(0);
    hub.shutdown();
    Event stop;
    hub.serve(stop);
    EXPECT_FALSE(hub.wait_listening(1s));
    EXPECT_EQ(hub.status(), ReceiverStatus());
}

}  // namespace
}  // namespace vistrel
