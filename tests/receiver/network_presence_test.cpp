// The receiver's network presence on loopback: announcement and waiting screen, the network
// monitor over a scripted interface enumeration, and the rename. The mDNS announcer is the
// recording stand-in; the real one is exercised in discovery_netns_test.cpp.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>

#include "core/errors.hpp"
#include "core/names.hpp"
#include "receiver_fixture.hpp"
#include "udp_asker.hpp"

using namespace vistrel;
using namespace vistrel::testing;

namespace {

const InterfaceAddress WLAN{"WLAN", "192.168.1.20", "255.255.255.0", "192.168.1.255", false};
// Only this entry sets the last field; with it in the list, the waiting screen leads with this
// address.
const InterfaceAddress HOTSPOT{"Local Area Connection* 10", "192.168.137.1", "255.255.255.0", "192.168.137.255", true};
using Interfaces = std::vector<InterfaceAddress>;
const Interfaces WIFI_ONLY{WLAN};
// The hotspot comes first, and the expected address lists, log lines and mDNS events all keep that
// order.
const Interfaces WITH_HOTSPOT{HOTSPOT, WLAN};

// The enumeration, one scripted answer per call (construction is call 1); the last answer
// repeats. An empty step makes that call fail.
class ScriptedInterfaces {
public:
    using Step = std::optional<Interfaces>;
    // Needs at least one step, because the lookup uses size() - 1.
    explicit ScriptedInterfaces(std::vector<Step> steps) : _steps(std::move(steps)) {}
    Interfaces operator()() {
        std::lock_guard guard(_lock);
        // With two steps the calls read index 0, 1, 1, 1 and so on, so a script ends in a steady
        // state.
        const Step& step = _steps[std::min(_calls, _steps.size() - 1)];
        // Counted and signalled before the throw, so a failing enumeration is a call like any
        // other to wait_calls().
        ++_calls;
        _changed.notify_all();
        if (!step) throw OsError(std::make_error_code(std::errc::io_error), "enumeration failed");
        return *step;
    }
    std::size_t calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }
    // Once call `count` has been made, every earlier poll has been fully handled.
    bool wait_calls(std::size_t count) {
        std::unique_lock lock(_lock);
        // Gives up after 10 seconds and returns false, so a stuck monitor fails the test instead
        // of hanging it.
        return _changed.wait_for(lock, 10s, [&] { return _calls >= count; });
    }

private:
    mutable std::mutex _lock;  // guards _calls
    std::condition_variable _changed;
    const std::vector<Step> _steps;
    std::size_t _calls = 0;
};

// One run of the discovery change handler, with copies of what it was given.
struct HandlerCall {
    std::vector<std::string> addresses;
    std::string name;
    std::size_t enumerations;  // enumeration calls made when the handler ran
};

class NetworkPresence : public ::testing::Test {
protected:
    // The receiver has to go first: its handler uses calls_lock and calls, which are declared
    // after it and would otherwise be destroyed while the monitor might still call. The null
    // checks cover a test that ended before build() had finished.
    void TearDown() override {
        if (approval) approval->shutdown();
        if (receiver) receiver->shutdown();
        receiver.reset();
    }

    void start(std::vector<ScriptedInterfaces::Step> steps, const std::string& name = "Tavrin - DESKTOP-7") {
        build(std::move(steps), name);
        receiver->start();
    }
    // Everything but the start.
    void build(std::vector<ScriptedInterfaces::Step> steps, const std::string& name = "Tavrin - DESKTOP-7") {
        settings = std::make_unique<SettingsStore>(dir / "settings.json");
        // Stored before the receiver exists, so this is the name it starts with and no rename
        // takes place.
        settings->set_receiver_name(name);
        hub = std::make_unique<PlayerHub>(0);
        arbiter = std::make_unique<SessionArbiter>(dir.path());
        approval = std::make_unique<ConnectionApprovalManager>(*hub, 3s);
        script = std::make_unique<ScriptedInterfaces>(std::move(steps));
        ReceiverOptions options = loopback_options(announcements);
        // Short enough that the two polls needed to apply a change pass quickly.
        options.network_poll_interval = 20ms;
        options.list_interfaces = [this] { return (*script)(); };
        receiver = std::make_unique<VistrelReceiver>(*hub, *settings, *arbiter, *approval, options);
        // Installed before start(), so no change found by the monitor can slip past unrecorded.
        receiver->set_discovery_change_handler([this](const std::vector<std::string>& addresses, const std::string& name) {
            std::lock_guard guard(calls_lock);
            // The enumeration count is read at this moment, which lets a test tell on which poll
            // the change was applied.
            calls.push_back({addresses, name, script->calls()});
            // Thrown only after the call has been recorded, so wait_handler_calls() works in the
            // failing case too.
            if (handler_fails) throw std::runtime_error("AirPlay manager refused");
        });
    }
    // Returns a copy, because the monitor thread may append at any time.
    std::vector<HandlerCall> handler_calls() {
        std::lock_guard guard(calls_lock);
        return calls;
    }
    bool wait_handler_calls(std::size_t count) {
        return eventually([&] { return handler_calls().size() >= count; });
    }
    std::size_t occurrences(const std::string& needle) const {
        const std::string text = logs.text();
        std::size_t count = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++count;
        return count;
    }
    // Asks over real UDP on loopback. No listener or no reply gives an empty string, in which the
    // callers' searches then find nothing.
    std::string udp_discovery_line() {
        if (!eventually([&] { return receiver->is_discovery_listening(); })) return "";
        UdpAsker asker;
        asker.ask("VISTREL_DISCOVER/2", "127.0.0.1", receiver->discovery_port());
        const auto reply = asker.receive();
        return reply ? reply->text : "";
    }

    // The order matters for destruction: the receiver refers to the hub, settings, arbiter,
    // approval manager and script, so it is declared after them.
    LogCapture logs;
    TempDir dir;
    AnnouncementLog announcements;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<PlayerHub> hub;
    std::unique_ptr<SessionArbiter> arbiter;
    std::unique_ptr<ConnectionApprovalManager> approval;
    std::unique_ptr<ScriptedInterfaces> script;
    std::unique_ptr<VistrelReceiver> receiver;
    std::mutex calls_lock;  // guards calls
    std::vector<HandlerCall> calls;
    // Atomic because the test thread sets it while the handler may read it on the monitor thread.
    std::atomic<bool> handler_fails{false};
};

// ---- Announcement and waiting screen at start --------------------------------------------------

struct StartCase {
    const char* name;
    Interfaces interfaces;
    std::string title;
    std::string detail;
    std::string log_line;
};
// GoogleTest prints a failing case by its name through this.
std::ostream& operator<<(std::ostream& out, const StartCase& c) { return out << c.name; }

class StartStatus : public NetworkPresence, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartStatus, AnnouncesAndShowsWhatToPick) {
    const StartCase& c = GetParam();
    // A single step repeats for ever, so the monitor sees no change while the start status is
    // checked.
    start({c.interfaces});
    const ReceiverStatus status = hub->status();
    EXPECT_EQ(status.state, "waiting");
    EXPECT_EQ(status.title, c.title);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(status.quality, "auto");
    EXPECT_TRUE(logs.contains(c.log_line)) << logs.text();
    // Only a network makes an announcement possible, yet the UDP listener below must come up
    // without one as well.
    EXPECT_EQ(receiver->is_announced(), !c.interfaces.empty());
    EXPECT_TRUE(eventually([&] { return receiver->is_discovery_listening(); }));
}

// The rows cover the three screens: with a hotspot the detail names its address, with ordinary
// Wi-Fi it names only the receiver, and without an address it asks for a network and the log has a
// warning in place of a registration.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartStatus,
    ::testing::Values(
        StartCase{"hotspot", WITH_HOTSPOT, "等待设备连接", "热点已就绪（192.168.137.1）；在设备上选择“Tavrin - DESKTOP-7”",
                  "mDNS registered addresses=['192.168.137.1', '192.168.1.20'] "
                  "service=Tavrin - DESKTOP-7._vistrel._tcp.local."},
        StartCase{"wifi", WIFI_ONLY, "等待设备连接", "Android 与 Apple 设备均选择“Tavrin - DESKTOP-7”",
                  "mDNS registered addresses=['192.168.1.20'] service=Tavrin - DESKTOP-7._vistrel._tcp.local."},
        StartCase{"no_network", {}, "正在等待网络", "连接 Wi-Fi、网线或开启电脑热点后，Tavrin会自动刷新",
                  "No usable IPv4 interface available for mDNS"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkPresence, TheRecordCarriesNameHostAddressesAndSettings) {
    start({WITH_HOTSPOT});
    const auto record = announcements.last_registered();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->service_type, "_vistrel._tcp.local.");
    EXPECT_EQ(record->instance_label, "Tavrin - DESKTOP-7");
    // The host name comes from the computer, not from the receiver name, so a rename leaves it
    // alone.
    EXPECT_EQ(record->host_name, safe_computer_name() + ".local.");
    EXPECT_EQ(record->addresses, (std::vector<std::string>{"192.168.137.1", "192.168.1.20"}));
    const std::vector<std::pair<std::string, std::string>> txt = {
        {"v", "2"}, {"id", settings->machine_id()}, {"codec", "h264"}, {"quality", "auto"}};
    EXPECT_EQ(record->properties, txt);

    // A quality change does not re-announce; the next rename carries the new quality.
    receiver->set_quality("ultra");
    // Still only the open and the register from the start.
    EXPECT_EQ(announcements.events().size(), 2u);
    receiver->set_receiver_name("Tavrin Ultra");
    EXPECT_EQ(announcements.last_registered()->properties.back(), (std::pair<std::string, std::string>{"quality", "ultra"}));
}

TEST_F(NetworkPresence, TheLogAndSelfCheckShowTheNameFinallyRegistered) {
    announcements.take_second_name(true);
    start({WIFI_ONLY});
    EXPECT_TRUE(logs.contains("service=Tavrin - DESKTOP-7 (2)._vistrel._tcp.local.")) << logs.text();
    EXPECT_EQ(receiver->announced_name(), "Tavrin - DESKTOP-7 (2)._vistrel._tcp.local.");
}

TEST_F(NetworkPresence, AFailedRegistrationShowsTheErrorAndLeavesNothingAnnounced) {
    // Set before the start, so the very first registration fails.
    announcements.refuse(true);
    start({WIFI_ONLY});
    const ReceiverStatus status = hub->status();
    EXPECT_EQ(status.state, "error");
    EXPECT_EQ(status.title, "无法广播这台电脑");
    EXPECT_EQ(status.detail, "请检查 Windows 防火墙的局域网权限");
    EXPECT_TRUE(logs.contains("mDNS registration failed")) << logs.text();
    EXPECT_FALSE(receiver->is_announced());
    EXPECT_EQ(receiver->announced_name(), "");
    // UDP discovery is not affected.
    EXPECT_NE(udp_discovery_line().find("\"192.168.1.20\""), std::string::npos);
}

TEST_F(NetworkPresence, ShutdownWithdrawsTheAnnouncementAndClosesDiscovery) {
    start({WIFI_ONLY});
    ASSERT_TRUE(eventually([&] { return receiver->is_discovery_listening(); }));
    // TearDown() shuts the receiver down again, so a second call has to be harmless.
    receiver->shutdown();
    // The record is unregistered while the announcer is still open, as a closed one could no
    // longer send the goodbye.
    EXPECT_EQ(announcements.events(),
              (std::vector<std::string>{"open 192.168.1.20", "register Tavrin - DESKTOP-7._vistrel._tcp.local.",
                                        "unregister", "close"}));
    EXPECT_FALSE(receiver->is_announced());
    EXPECT_FALSE(receiver->is_discovery_listening());
    // Nothing is announced once stopped, even by a rename.
    receiver->set_receiver_name("After Stop");
    EXPECT_EQ(announcements.events().size(), 4u);
}

// ---- Network monitor ----------------------------------------------------------------------------

struct ChangeCase {
    const char* name;
    Interfaces before;
    Interfaces after;
    std::string log_line;
    std::string title;
};
std::ostream& operator<<(std::ostream& out, const ChangeCase& c) { return out << c.name; }

class AppliedChange : public NetworkPresence, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(AppliedChange, AppliesOnTheSecondPollThatSeesIt) {
    const ChangeCase& c = GetParam();
    // Call 1, at construction, returns the old list; each later call returns the new one.
    start({c.before, c.after});
    ASSERT_TRUE(wait_handler_calls(1));
    const HandlerCall call = handler_calls().front();
    std::vector<std::string> expected;
    for (const auto& entry : c.after) expected.push_back(entry.address);
    EXPECT_EQ(call.addresses, expected);
    EXPECT_EQ(call.name, "Tavrin - DESKTOP-7");
    EXPECT_EQ(call.enumerations, 3u);  // construction, the first sighting, the confirming poll
    EXPECT_EQ(receiver->addresses(), expected);
    EXPECT_EQ(hub->status().title, c.title);
    // The thread name in the line shows that the monitor thread applied the change.
    EXPECT_TRUE(logs.contains("INFO VistrelNetworkMonitor " + c.log_line)) << logs.text();

    // The applied list is the network now: later polls change nothing.
    ASSERT_TRUE(script->wait_calls(script->calls() + 3));
    // Waiting for three more calls means that at least two more polls were fully handled, as many
    // as it takes to apply a change.
    EXPECT_EQ(handler_calls().size(), 1u);
    EXPECT_EQ(occurrences("Network changed"), 1u);
}

// Takes its entry by value, so the shared WLAN constant stays as it is.
InterfaceAddress with_netmask(InterfaceAddress entry, std::string netmask) {
    entry.netmask = std::move(netmask);
    return entry;
}

// In the netmask row the address list is the same before and after, so the log shows equal old and
// new values. The change must still be applied, which means whole entries are compared and not
// just addresses.
INSTANTIATE_TEST_SUITE_P(
    Cases, AppliedChange,
    ::testing::Values(
        ChangeCase{"hotspot_on", WIFI_ONLY, WITH_HOTSPOT, "Network changed old=192.168.1.20 new=192.168.137.1,192.168.1.20",
                   "等待设备连接"},
        ChangeCase{"unplugged", WIFI_ONLY, {}, "Network changed old=192.168.1.20 new=none", "正在等待网络"},
        ChangeCase{"first_network", {}, WIFI_ONLY, "Network changed old=none new=192.168.1.20", "等待设备连接"},
        ChangeCase{"netmask_only", WIFI_ONLY, {with_netmask(WLAN, "255.255.0.0")},
                   "Network changed old=192.168.1.20 new=192.168.1.20", "等待设备连接"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NetworkPresence, ReannouncesForTheNewAddresses) {
    start({WIFI_ONLY, WITH_HOTSPOT});
    ASSERT_TRUE(wait_handler_calls(1));
    // The old announcer is closed before the new one opens, so the two never hold the same name
    // side by side.
    EXPECT_EQ(announcements.events(),
              (std::vector<std::string>{"open 192.168.1.20", "register Tavrin - DESKTOP-7._vistrel._tcp.local.",
                                        "unregister", "close", "open 192.168.137.1,192.168.1.20",
                                        "register Tavrin - DESKTOP-7._vistrel._tcp.local."}));
    EXPECT_EQ(hub->status().detail, "热点已就绪（192.168.137.1）；在设备上选择“Tavrin - DESKTOP-7”");
    EXPECT_NE(udp_discovery_line().find(R"("addresses":["192.168.137.1","192.168.1.20"])"), std::string::npos);
}

// The AirPlay server's services ride with the record: set before the first registration, kept
// through a change of addresses, withdrawn when the server ends.
TEST_F(NetworkPresence, TheAirPlayServicesAreAnnouncedWithTheRecord) {
    // build() without a start, because the companions have to be known before the first
    // registration.
    build({WIFI_ONLY, WITH_HOTSPOT});
    mdns::ServiceInfo video;
    video.service_type = "_airplay._tcp.local.";
    mdns::ServiceInfo audio;
    audio.service_type = "_raop._tcp.local.";
    audio.label_prefix = "AABBCCDDEEFF@";
    receiver->set_companion_services({video, audio});
    receiver->start();
    ASSERT_TRUE(wait_handler_calls(1));
    // An empty list withdraws the companions only: the last event below is a bare "companions",
    // with no unregister or close after it.
    receiver->set_companion_services({});
    const std::string both = "companions _airplay._tcp.local. _raop._tcp.local.";
    // The companions are handed over between open and register each time, so a new announcer gets
    // them again without the caller's help.
    EXPECT_EQ(announcements.events(),
              (std::vector<std::string>{"open 192.168.1.20", both, "register Tavrin - DESKTOP-7._vistrel._tcp.local.",
                                        "unregister", "close", "open 192.168.137.1,192.168.1.20", both,
                                        "register Tavrin - DESKTOP-7._vistrel._tcp.local.", "companions"}));
}

TEST_F(NetworkPresence, UnpluggingWithdrawsAndWaitsForANetwork) {
    // An empty list is a successful enumeration that found no network; std::nullopt would be a
    // failed one and change nothing.
    start({WIFI_ONLY, Interfaces{}});
    ASSERT_TRUE(wait_handler_calls(1));
    EXPECT_TRUE(handler_calls().front().addresses.empty());
    EXPECT_FALSE(receiver->is_announced());
    EXPECT_EQ(announcements.events().back(), "close");
    EXPECT_TRUE(logs.contains("WARNING VistrelNetworkMonitor No usable IPv4 interface available for mDNS"));
}

TEST_F(NetworkPresence, AChangeSeenForOnePollOrFlippingEveryPollIsNeverApplied) {
    // After construction the polls see Wi-Fi, hotspot, Wi-Fi, hotspot, nothing, hotspot and then
    // Wi-Fi for good. No list that differs from the applied one comes twice in a row, so none is
    // confirmed.
    start({WIFI_ONLY, WIFI_ONLY, WITH_HOTSPOT, WIFI_ONLY, WITH_HOTSPOT, Interfaces{}, WITH_HOTSPOT, WIFI_ONLY});
    // Once call 10 is made, call 9 has been handled, and the script has settled on its last step
    // by then.
    ASSERT_TRUE(script->wait_calls(10));
    EXPECT_TRUE(handler_calls().empty());
    EXPECT_FALSE(logs.contains("Network changed"));
    // Just the open and the register from the start.
    EXPECT_EQ(announcements.events().size(), 2u);
    EXPECT_EQ(receiver->addresses(), std::vector<std::string>{"192.168.1.20"});
}

TEST_F(NetworkPresence, AFailingEnumerationChangesNothingAndTheMonitorGoesOn) {
    start({WIFI_ONLY, std::nullopt, std::nullopt, std::nullopt, WITH_HOTSPOT});
    ASSERT_TRUE(wait_handler_calls(1));
    // Call 1 is construction, 2 to 4 fail, 5 sees the hotspot first and 6 confirms it.
    EXPECT_EQ(handler_calls().front().enumerations, 6u);  // the failed polls counted for nothing
    // Three failures in a row leave one log entry, so a lasting fault does not fill the log at
    // every poll.
    EXPECT_EQ(occurrences("Network enumeration failed"), 1u);
}

TEST_F(NetworkPresence, AChangeDuringASessionKeepsTheSessionsStatusUnlessTheAnnouncementFails) {
    build({WIFI_ONLY, WITH_HOTSPOT});
    // Claimed before the start, so that even the first announcement finds a session in progress.
    ASSERT_TRUE(arbiter->claim_android());
    ReceiverStatus streaming;
    streaming.state = "streaming";
    streaming.title = "正在接收 Pad";
    hub->set_status(streaming);
    receiver->start();
    EXPECT_EQ(hub->status(), streaming);
    ASSERT_TRUE(wait_handler_calls(1));
    // The new addresses were announced, but the waiting screen must not replace what the session
    // shows.
    EXPECT_EQ(hub->status(), streaming);

    announcements.refuse(true);
    receiver->set_receiver_name("Tavrin Busy");
    // The rename announces again and is refused. A receiver that cannot be found matters enough to
    // replace the session's status.
    EXPECT_EQ(hub->status().title, "无法广播这台电脑");
    arbiter->release_android();
}

TEST_F(NetworkPresence, AFailingHandlerIsLoggedAndTheChangeStays) {
    handler_fails = true;
    start({WIFI_ONLY, WITH_HOTSPOT});
    ASSERT_TRUE(wait_handler_calls(1));
    // The handler records its call before it throws. One more enumeration means that the poll
    // which ran it is over, so the error is in the log, and that the monitor outlived the
    // exception.
    ASSERT_TRUE(script->wait_calls(script->calls() + 1));
    EXPECT_TRUE(logs.contains("ERROR VistrelNetworkMonitor Discovery change handler failed")) << logs.text();
    EXPECT_TRUE(logs.contains("AirPlay manager refused"));
    // The addresses and the announcement stay as applied; a failing handler does not roll them
    // back.
    EXPECT_EQ(receiver->addresses(), (std::vector<std::string>{"192.168.137.1", "192.168.1.20"}));
    EXPECT_TRUE(receiver->is_announced());
}

// ---- Rename -------------------------------------------------------------------------------------

TEST_F(NetworkPresence, RenameNormalizesStoresReannouncesAndAnswersWithTheNewName) {
    start({WIFI_ONLY});
    // The ends are trimmed and the tab becomes a single space; the caller gets back the name as
    // stored.
    EXPECT_EQ(receiver->set_receiver_name("  Tavrin\tRoom  "), "Tavrin Room");
    // A second store reads the file afresh, which shows that the name was saved and not just kept
    // in memory.
    EXPECT_EQ(SettingsStore(dir / "settings.json").receiver_name(), "Tavrin Room");
    EXPECT_NE(udp_discovery_line().find(R"("name":"Tavrin Room")"), std::string::npos);
    EXPECT_EQ(hub->status().detail, "Android 与 Apple 设备均选择“Tavrin Room”");
    // The line carries the calling thread's name: a rename is done by its caller, not by the
    // monitor.
    EXPECT_TRUE(logs.contains("INFO " + log::thread_name() + " Receiver name changed to Tavrin Room"));
    const auto events = announcements.events();
    // Skips the open and the register from the start.
    EXPECT_EQ(std::vector<std::string>(events.begin() + 2, events.end()),
              (std::vector<std::string>{"unregister", "close", "open 192.168.1.20", "register Tavrin Room._vistrel._tcp.local."}));
    // A rename calls the same handler as a network change, with the addresses unchanged.
    ASSERT_EQ(handler_calls().size(), 1u);
    EXPECT_EQ(handler_calls()[0].addresses, std::vector<std::string>{"192.168.1.20"});
    EXPECT_EQ(handler_calls()[0].name, "Tavrin Room");

    // The same name again: nothing saved, logged, announced or handed on.
    EXPECT_EQ(receiver->set_receiver_name("Tavrin   Room"), "Tavrin Room");
    // Three spaces collapse to one before the comparison, so this counts as the name already in
    // use.
    EXPECT_EQ(occurrences("Receiver name changed"), 1u);
    EXPECT_EQ(announcements.events().size(), events.size());
    EXPECT_EQ(handler_calls().size(), 1u);
}

TEST_F(NetworkPresence, ARenameThatCannotBeUsedOrSavedChangesNothing) {
    start({WIFI_ONLY});
    // Written as try and catch rather than EXPECT_THROW because the message is checked too: it is
    // in the user's language.
    try {
        receiver->set_receiver_name(" \t  ");
        FAIL() << "a blank name was accepted";
    } catch (const InvalidValue& error) {
        EXPECT_STREQ(error.what(), "投屏名称不能为空");
    }
    std::filesystem::create_directory(dir / "settings.json.tmp");  // the settings cannot be written
    // A directory occupies the path of the temporary file, so writing the settings fails and the
    // error reaches the caller.
    EXPECT_THROW(receiver->set_receiver_name("Tavrin Elsewhere"), OsError);

    EXPECT_EQ(receiver->receiver_name(), "Tavrin - DESKTOP-7");
    EXPECT_NE(udp_discovery_line().find(R"("name":"Tavrin - DESKTOP-7")"), std::string::npos);
    // No new events: the failed save stopped the rename before the announcement was touched.
    EXPECT_EQ(announcements.events().size(), 2u);
    EXPECT_TRUE(handler_calls().empty());
    EXPECT_FALSE(logs.contains("Receiver name changed"));
}

}  // namespace
