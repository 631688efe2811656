// The tray manager over a fake tray facility and a fake window: menu model, balloons, the
// connection announcement, the toggles, exit, hiding to the tray and the start/stop life.
#include "tray/tray_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/handle.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/errors.hpp"
#include "core/settings_store.hpp"
#include "platform/tray_icon.hpp"
#include "platform/window_host.hpp"
#include "player/player_hub.hpp"
#include "player/receiver_status.hpp"
#include "session/connection_approval.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

constexpr auto DEADLINE = 10s;  // only to keep a broken test from hanging

bool poll_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

struct Balloon {
    std::string message;
    std::string title;
    std::string thread;  // the log's name of the thread that asked
    bool operator==(const Balloon& other) const { return message == other.message && title == other.title; }
};

std::ostream& operator<<(std::ostream& out, const Balloon& balloon) {
    return out << "{" << balloon.message << " | " << balloon.title << " | " << balloon.thread << "}";
}

// What the manager did to its tray facility. Shared between the test and the facility, which the
// manager owns.
struct FakeTray {
    mutable std::mutex lock;  // guards every member below
    platform::TrayIconOptions options;
    int shows = 0;
    int removes = 0;
    int refreshes = 0;
    int beeps = 0;
    bool visible = false;
    bool fail_notify = false;
    std::vector<Balloon> balloons;
    std::vector<platform::TrayMenuItem> menu;  // as last built (show or refresh)

    std::vector<Balloon> balloons_seen() const {
        std::lock_guard guard(lock);
        return balloons;
    }
    std::vector<platform::TrayMenuItem> menu_seen() const {
        std::lock_guard guard(lock);
        return menu;
    }
    int count(const int FakeTray::*counter) const {
        std::lock_guard guard(lock);
        return this->*counter;
    }
    // A user's click on the item with this label.
    void click(const std::string& label) const {
        std::function<void()> action;
        {
            std::lock_guard guard(lock);
            for (const auto& item : menu)
                if (item.label == label) action = item.action;
        }
        ASSERT_TRUE(action) << "no clickable item " << label;
        action();
    }
};

class FakeTrayIcon final : public platform::TrayIcon {
public:
    explicit FakeTrayIcon(std::shared_ptr<FakeTray> tray) : _tray(std::move(tray)) {}

    void show() override {
        std::lock_guard guard(_tray->lock);
        ++_tray->shows;
        _tray->visible = true;
        _tray->menu = _tray->options.menu();
    }
    void remove() override {
        std::lock_guard guard(_tray->lock);
        ++_tray->removes;
        _tray->visible = false;
    }
    void refresh_menu() override {
        std::lock_guard guard(_tray->lock);
        ++_tray->refreshes;
        _tray->menu = _tray->options.menu();
    }
    void notify(const std::string& message, const std::string& title) override {
        std::lock_guard guard(_tray->lock);
        if (_tray->fail_notify) throw std::runtime_error("no notification service");
        _tray->balloons.push_back({message, title, log::thread_name()});
    }
    void beep() override {
        std::lock_guard guard(_tray->lock);
        ++_tray->beeps;
    }

private:
    std::shared_ptr<FakeTray> _tray;
};

// The window as the tray sees it: every operation, in order.
class FakeWindow final : public platform::WindowHost {
public:
    void show() override { _record("show"); }
    void hide() override { _record("hide"); }
    void restore() override { _record("restore"); }
    void toggle_fullscreen() override { _record("toggle_fullscreen"); }
    void destroy() override { _record("destroy"); }
    void request_close() override { _record("request_close"); }
    void set_urgent(bool urgent) override { _record(urgent ? "urgent" : "not urgent"); }
    bool is_visible() const override { return visible.load(); }
    void run() override {}

    std::vector<std::string> calls() const {
        std::lock_guard guard(_lock);
        return _calls;
    }

    std::atomic<bool> visible{true};

private:
    void _record(const std::string& call) {
        std::lock_guard guard(_lock);
        _calls.push_back(call);
    }
    mutable std::mutex _lock;  // guards _calls
    std::vector<std::string> _calls;
};

// The receiver's and AirPlay manager's session controls and the arbiter's owner.
struct FakeSessions {
    std::mutex lock;  // guards every member below
    bool android_ends_one = false;
    bool airplay_ends_one = false;
    std::string owner;
    std::vector<std::string> asked;

    TraySessions controls() {
        return TraySessions{
            [this] { return _ask("android", android_ends_one); },
            [this] { return _ask("airplay", airplay_ends_one); },
            [this] {
                std::lock_guard guard(lock);
                return owner;
            },
        };
    }

private:
    bool _ask(const std::string& who, const bool& result) {
        std::lock_guard guard(lock);
        asked.push_back(who);
        return result;
    }
};

std::vector<std::string> labels(const std::vector<platform::TrayMenuItem>& menu) {
    std::vector<std::string> out;
    for (const auto& item : menu) out.push_back(item.separator ? "---" : item.label);
    return out;
}

const platform::TrayMenuItem& item_labelled(const std::vector<platform::TrayMenuItem>& menu, const std::string& label) {
    for (const auto& item : menu)
        if (item.label == label) return item;
    throw std::runtime_error("no menu item " + label);
}

void fill(PendingApproval& pending, const std::string& device, const std::string& protocol) {
    pending.device_name = device;
    pending.protocol = protocol;
}

#ifdef _WIN32
std::string stand_in_system_root(const std::filesystem::path& folder) {
    const std::filesystem::path root = folder / "Windows";
    std::filesystem::create_directories(root / "System32");
    const std::string built = VISTREL_FAKE_TOOL;
    // Wine's drive Z: is the build machine's root.
    const std::filesystem::path tool = built.starts_with('/') ? std::filesystem::path("Z:" + built).make_preferred() : built;
    std::filesystem::copy_file(tool, root / "System32" / "schtasks.exe");
    return path_to_utf8(root);
}
#endif

// Settings in a temp folder, start at logon in a temp XDG config folder, a hub that serves no
// page, a real approval manager, the fakes, and the manager under test. The window handle is
// published only by the tests that want a window.
class TrayTest : public ::testing::Test {
protected:
    TrayTest()
        : _config_home("XDG_CONFIG_HOME", (_dir / "config").string()),
          _settings(_dir / "settings.json"),
          _hub(0),
          _approval(_hub, 5s, &_window_handle) {
        std::ofstream(_dir / "vistrel.ico", std::ios::binary).write(ICON_BYTES.data(), ICON_BYTES.size());
    }

    ~TrayTest() override {
        if (_requests.valid()) {
            _approval.shutdown();
            _requests.wait();
        }
        _tray.reset();
    }

    TrayManager& tray() {
        if (!_tray) {
            _tray = std::make_unique<TrayManager>(
                _settings, _hub, _approval, _sessions.controls(), _window_handle, _exit_requested,
                [this](platform::TrayIconOptions options) {
                    _fake->options = std::move(options);
                    return std::make_unique<FakeTrayIcon>(_fake);
                },
                _dir / "vistrel.ico");
        }
        return *_tray;
    }
    TrayManager& started_tray() {
        tray().start();
        return *_tray;
    }
    FakeWindow& window() {
        _window_handle.publish(&_window);
        return _window;
    }
    // A request waiting in the approval manager, on a thread of the fixture.
    void request_in_background(const std::string& device) {
        _requests = std::async(std::launch::async, [this, device] { return _approval.request("Android", device); });
        ASSERT_TRUE(poll_until([this] { return _approval.pending_json().has_value(); }));
    }
    bool request_result() {
        EXPECT_EQ(_requests.wait_for(DEADLINE), std::future_status::ready);
        return _requests.get();
    }
    std::filesystem::path autostart_entry() const { return _dir / "config" / "autostart" / "vistrel-receiver.desktop"; }

    static constexpr char RAW_ICON[] = "\x00\x00\x01\x00 icon bytes";  // NULs included
    inline static const std::string ICON_BYTES{RAW_ICON, sizeof(RAW_ICON) - 1};

    testing::TempDir _dir;
    testing::EnvGuard _config_home;
#ifdef _WIN32
    // Each start asks schtasks for this account's task: a stand-in that knows none, not Wine's.
    testing::EnvGuard _system_root{"SystemRoot", stand_in_system_root(_dir.path())};
#endif
    SettingsStore _settings;
    PlayerHub _hub;
    // What the application owns: the window's handle (empty until a test publishes the window) and
    // EXIT_REQUESTED.
    Handle<platform::WindowHost> _window_handle;
    Event _exit_requested;
    ConnectionApprovalManager _approval;
    FakeSessions _sessions;
    FakeWindow _window;
    std::shared_ptr<FakeTray> _fake = std::make_shared<FakeTray>();
    std::unique_ptr<TrayManager> _tray;
    std::future<bool> _requests;
};

TEST_F(TrayTest, BuildsTheIconFromTheFileAndTheFixedNames) {
    tray();
    EXPECT_EQ(_fake->options.name, "Vistrel");
    EXPECT_EQ(_fake->options.tooltip, "Tavrin");
    EXPECT_EQ(_fake->options.image, ICON_BYTES);
    EXPECT_EQ(_fake->count(&FakeTray::shows), 0) << "nothing is shown before start";
}

TEST_F(TrayTest, AMissingOrEmptyIconFileFailsConstruction) {
    const auto make = [this](const std::filesystem::path& file) {
        TrayManager manager(_settings, _hub, _approval, _sessions.controls(), _window_handle, _exit_requested,
                            [](platform::TrayIconOptions) { return std::unique_ptr<platform::TrayIcon>(); }, file);
    };
    EXPECT_THROW(make(_dir / "missing.ico"), OsError);
    std::ofstream(_dir / "empty.ico").close();
    EXPECT_THROW(make(_dir / "empty.ico"), OsError);
}

TEST_F(TrayTest, TheFirstMenuHasEveryItemInOrder) {
    started_tray();
    const auto menu = _fake->menu_seen();
    EXPECT_EQ(labels(menu), (std::vector<std::string>{"打开Tavrin", "状态：等待设备连接", "---", "断开当前投屏",
                                                      "暂停接收新连接", "开机自动启动", "---", "退出Tavrin"}));
    EXPECT_TRUE(menu[0].is_default);
    EXPECT_TRUE(menu[0].action);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_FALSE(menu[1].action);
    for (std::size_t i : {0, 1, 3, 7}) EXPECT_FALSE(menu[i].checked.has_value()) << menu[i].label;
    for (std::size_t i : {3, 4, 5, 7}) EXPECT_TRUE(menu[i].action) << menu[i].label;
}

struct MenuStateCase {
    const char* name;
    std::string owner;
    bool accepting;
    bool start_with_windows;
    bool disconnect_enabled;
    bool pause_checked;
    bool startup_checked;
};
std::ostream& operator<<(std::ostream& out, const MenuStateCase& c) { return out << c.name; }

class TrayMenuStateTest : public TrayTest, public ::testing::WithParamInterface<MenuStateCase> {};

TEST_P(TrayMenuStateTest, ItemStatesFollowTheComponentsAtEachRefresh) {
    const MenuStateCase& c = GetParam();
    started_tray();
    {
        std::lock_guard guard(_sessions.lock);
        _sessions.owner = c.owner;
    }
    _approval.set_accepting(c.accepting);
    _settings.set_start_with_windows(c.start_with_windows);
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "暂停接收新连接").checked, false) << "not recomputed before a refresh";

    tray().refresh_menu();
    const auto menu = _fake->menu_seen();
    EXPECT_EQ(item_labelled(menu, "断开当前投屏").enabled, c.disconnect_enabled);
    EXPECT_EQ(item_labelled(menu, "暂停接收新连接").checked, c.pause_checked);
    EXPECT_EQ(item_labelled(menu, "开机自动启动").checked, c.startup_checked);
    EXPECT_FALSE(item_labelled(menu, "状态：等待设备连接").enabled);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, TrayMenuStateTest,
    ::testing::Values(MenuStateCase{"Idle", "", true, false, false, false, false},
                      MenuStateCase{"AndroidSession", "android", true, false, true, false, false},
                      MenuStateCase{"AirPlaySession", "airplay", true, false, true, false, false},
                      MenuStateCase{"Paused", "", false, false, false, true, false},
                      MenuStateCase{"StartAtLogon", "", true, true, false, false, true},
                      MenuStateCase{"AllAtOnce", "airplay", false, true, true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, StatusTitlesAreCutTo48CodePointsAndRefreshOnlyWhileStartedAndChanged) {
    tray();
    ReceiverStatus status;
    status.title = std::string(50, 'a');
    _hub.set_status(status);  // through the observer the manager installed
    EXPECT_EQ(tray().status_text(), std::string(48, 'a'));
    EXPECT_EQ(_fake->count(&FakeTray::refreshes), 0) << "no refresh before start";

    started_tray();
    std::string title;
    for (int i = 0; i < 60; ++i) title += "投";  // 3 bytes each: the cut counts code points
    status.title = title;
    _hub.set_status(status);
    EXPECT_EQ(_fake->count(&FakeTray::refreshes), 1);
    std::string cut;
    for (int i = 0; i < 48; ++i) cut += "投";
    EXPECT_EQ(_fake->menu_seen()[1].label, "状态：" + cut);

    status.title = "正在投屏";
    _hub.set_status(status);
    EXPECT_EQ(_fake->menu_seen()[1].label, "状态：正在投屏");

    // A sender repeating its stream info repeats the status: the menu is not built again for it.
    const int refreshes = _fake->count(&FakeTray::refreshes);
    for (int i = 0; i < 100; ++i) {
        status.width = 1280 + i % 2;
        _hub.set_status(status);
    }
    EXPECT_EQ(_fake->count(&FakeTray::refreshes), refreshes);
}

TEST_F(TrayTest, NoBalloonWhileNotStartedAndAFailingBalloonIsSwallowed) {
    tray().notify("一条消息");
    EXPECT_TRUE(_fake->balloons_seen().empty());

    started_tray().notify("一条消息");
    tray().notify("另一条", "标题");
    EXPECT_EQ(_fake->balloons_seen(), (std::vector<Balloon>{{"一条消息", "Tavrin", ""}, {"另一条", "标题", ""}}));

    {
        std::lock_guard guard(_fake->lock);
        _fake->fail_notify = true;
    }
    EXPECT_NO_THROW(tray().notify("没有通知服务"));
}

struct DisconnectCase {
    const char* name;
    bool android_ends_one;
    bool airplay_ends_one;
    bool balloon;
};
std::ostream& operator<<(std::ostream& out, const DisconnectCase& c) { return out << c.name; }

class TrayDisconnectTest : public TrayTest, public ::testing::WithParamInterface<DisconnectCase> {};

TEST_P(TrayDisconnectTest, AsksBothInOrderAndTellsWhenASessionEnded) {
    const DisconnectCase& c = GetParam();
    _sessions.android_ends_one = c.android_ends_one;
    _sessions.airplay_ends_one = c.airplay_ends_one;
    started_tray();
    const int refreshes = _fake->count(&FakeTray::refreshes);

    tray().disconnect_current();
    EXPECT_EQ(_sessions.asked, (std::vector<std::string>{"android", "airplay"}));
    const std::vector<Balloon> expected =
        c.balloon ? std::vector<Balloon>{{"当前投屏连接已断开。", "Tavrin", ""}} : std::vector<Balloon>{};
    EXPECT_EQ(_fake->balloons_seen(), expected);
    EXPECT_EQ(_fake->count(&FakeTray::refreshes), refreshes + 1);
}

INSTANTIATE_TEST_SUITE_P(Sessions, TrayDisconnectTest,
                         ::testing::Values(DisconnectCase{"NothingRunning", false, false, false},
                                           DisconnectCase{"Android", true, false, true},
                                           DisconnectCase{"AirPlay", false, true, true},
                                           DisconnectCase{"Both", true, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, DisconnectWithoutAirPlayManagerAsksTheReceiverOnly) {
    TraySessions sessions = _sessions.controls();
    sessions.disconnect_airplay = nullptr;
    sessions.display_owner = nullptr;
    _sessions.android_ends_one = true;
    TrayManager manager(_settings, _hub, _approval, sessions, _window_handle, _exit_requested,
                        [this](platform::TrayIconOptions options) {
                            _fake->options = std::move(options);
                            return std::make_unique<FakeTrayIcon>(_fake);
                        },
                        _dir / "vistrel.ico");
    manager.start();
    manager.disconnect_current();
    EXPECT_EQ(_sessions.asked, std::vector<std::string>{"android"});
    EXPECT_EQ(_fake->balloons_seen().size(), 1u);
    EXPECT_FALSE(item_labelled(_fake->menu_seen(), "断开当前投屏").enabled);
}

struct ConnectionCase {
    const char* name;
    bool sound;
    bool window_visible;
    std::vector<std::string> window_calls;
};
std::ostream& operator<<(std::ostream& out, const ConnectionCase& c) { return out << c.name; }

class TrayConnectionTest : public TrayTest, public ::testing::WithParamInterface<ConnectionCase> {};

TEST_P(TrayConnectionTest, SoundBalloonFlashAndWindow) {
    const ConnectionCase& c = GetParam();
    _settings.set_notification_sound(c.sound);
    window().visible = c.window_visible;
    PendingApproval pending;
    fill(pending, "Pixel 8 平板", "Android");

    started_tray().notify_connection(pending);
    EXPECT_EQ(_fake->count(&FakeTray::beeps), c.sound ? 1 : 0);
    EXPECT_EQ(_fake->balloons_seen(),
              (std::vector<Balloon>{{"Pixel 8 平板 正在请求通过 Android 投屏，请在 30 秒内确认。", "收到投屏请求", ""}}));
    EXPECT_EQ(_window.calls(), c.window_calls);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, TrayConnectionTest,
    ::testing::Values(ConnectionCase{"SoundOnVisibleWindow", true, true, {"urgent", "show", "restore"}},
                      ConnectionCase{"SoundOffVisibleWindow", false, true, {"urgent", "show", "restore"}},
                      // Hidden in the tray: nothing to flash, the window comes back.
                      ConnectionCase{"SoundOnHiddenWindow", true, false, {"show", "restore"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrayTest, ARequestIsAnnouncedThroughTheApprovalManagersHook) {
    started_tray();
    request_in_background("iPad");
    // The request is visible a moment before its announcement runs.
    ASSERT_TRUE(poll_until([this] { return !_fake->balloons_seen().empty(); }));
    EXPECT_EQ(_fake->balloons_seen(),
              (std::vector<Balloon>{{"iPad 正在请求通过 Android 投屏，请在 30 秒内确认。", "收到投屏请求", ""}}));
    EXPECT_EQ(_fake->count(&FakeTray::beeps), 1);
}

TEST_F(TrayTest, PausingWhileARequestWaitsRefusesItAndChecksTheItem) {
    started_tray();
    request_in_background("Pixel");
    ASSERT_TRUE(poll_until([this] { return !_fake->balloons_seen().empty(); }));  // announced
    tray().toggle_accepting();
    EXPECT_FALSE(request_result());
    EXPECT_FALSE(_approval.accepting());
    EXPECT_EQ(_fake->balloons_seen().back(), (Balloon{"已暂停接收新连接。", "Tavrin", ""}));
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "暂停接收新连接").checked, true);

    tray().toggle_accepting();
    EXPECT_TRUE(_approval.accepting());
    EXPECT_EQ(_fake->balloons_seen().back(), (Balloon{"已恢复接收新连接。", "Tavrin", ""}));
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "暂停接收新连接").checked, false);
}

TEST_F(TrayTest, ToggleStartupStoresTheSettingAfterTheRegistrationChanged) {
#ifdef _WIN32
    // Here the registration is Wine's real task scheduler; the Windows registration is tested
    // against the stand-in schtasks in the integration tests.
    GTEST_SKIP() << "the logon task is tested in the integration tests";
#endif
    started_tray();
    tray().toggle_startup();
    EXPECT_TRUE(std::filesystem::exists(autostart_entry()));
    EXPECT_TRUE(_settings.start_with_windows());
    EXPECT_TRUE(SettingsStore(_settings.path()).start_with_windows()) << "saved to the file";
    EXPECT_EQ(_fake->balloons_seen().back(), (Balloon{"已开启开机自动启动。", "Tavrin", ""}));
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "开机自动启动").checked, true);

    tray().toggle_startup();
    EXPECT_FALSE(std::filesystem::exists(autostart_entry()));
    EXPECT_FALSE(_settings.start_with_windows());
    EXPECT_EQ(_fake->balloons_seen().back(), (Balloon{"已关闭开机自动启动。", "Tavrin", ""}));
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "开机自动启动").checked, false);
}

TEST_F(TrayTest, ToggleStartupThatCannotRegisterChangesNothing) {
#ifdef _WIN32
    // Here the registration is Wine's real task scheduler; the Windows registration is tested
    // against the stand-in schtasks in the integration tests.
    GTEST_SKIP() << "the logon task is tested in the integration tests";
#endif
    // A file where the autostart folder belongs: the entry cannot be written.
    std::filesystem::create_directories(_dir / "config");
    std::ofstream(_dir / "config" / "autostart") << "not a folder";
    started_tray();
    const int refreshes = _fake->count(&FakeTray::refreshes);

    tray().toggle_startup();
    EXPECT_FALSE(_settings.start_with_windows());
    EXPECT_FALSE(SettingsStore(_settings.path()).start_with_windows());
    EXPECT_TRUE(_fake->balloons_seen().empty());
    EXPECT_EQ(_fake->count(&FakeTray::refreshes), refreshes + 1) << "the menu is refreshed in both cases";
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "开机自动启动").checked, false);
}

// The setting and the check mark follow what the system has at each start: switched on by a
// program since removed (a reinstall), or switched elsewhere.
TEST_F(TrayTest, StartShowsWhetherStartAtLogonIsReallyOn) {
#ifdef _WIN32
    // Here the registration is Wine's real task scheduler; the Windows reading is tested against
    // the stand-in schtasks in the integration tests.
    GTEST_SKIP() << "the logon task is tested in the integration tests";
#endif
    _settings.set_start_with_windows(true);
    started_tray();
    EXPECT_FALSE(_settings.start_with_windows()) << "no autostart entry: off";
    EXPECT_FALSE(SettingsStore(_settings.path()).start_with_windows()) << "saved to the file";
    EXPECT_EQ(item_labelled(_fake->menu_seen(), "开机自动启动").checked, false);

    tray().stop();
    std::filesystem::create_directories(autostart_entry().parent_path());
    std::ofstream(autostart_entry()) << "[Desktop Entry]\n";
    tray().start();
    EXPECT_TRUE(_settings.start_with_windows()) << "an autostart entry: on";
}

TEST_F(TrayTest, ExitRefusesTheWaitingRequestAndDestroysTheWindow) {
    window();
    started_tray();
    request_in_background("Pixel");
    // The announcement brings the window forward a moment after the request is visible.
    ASSERT_TRUE(poll_until([this] {
        const auto calls = _window.calls();
        return std::find(calls.begin(), calls.end(), "show") != calls.end();
    }));
    tray().exit_app();
    EXPECT_TRUE(_exit_requested.is_set());
    EXPECT_FALSE(request_result());
    EXPECT_EQ(_window.calls().back(), "destroy");
    EXPECT_TRUE(tray().is_started()) << "the closed handler stops the tray";
}

TEST_F(TrayTest, ExitWithoutAWindowOnlyStopsTheTray) {
    started_tray().exit_app();
    EXPECT_TRUE(_exit_requested.is_set());
    EXPECT_FALSE(tray().is_started());
    EXPECT_EQ(_fake->count(&FakeTray::removes), 1);
}

TEST_F(TrayTest, TheBackgroundNoticeIsGivenOnceEvenWhenNoBalloonCouldShow) {
    window();
    tray().hide_to_tray();  // not started: no balloon, but the notice counts as given
    started_tray().hide_to_tray();
    tray().hide_to_tray();
    EXPECT_TRUE(_fake->balloons_seen().empty());
    EXPECT_EQ(_window.calls(), (std::vector<std::string>{"hide", "hide", "hide"}));
}

TEST_F(TrayTest, TheFirstHideToTheTrayGivesTheBackgroundNotice) {
    window();
    started_tray().hide_to_tray();
    tray().hide_to_tray();
    EXPECT_EQ(_fake->balloons_seen(),
              (std::vector<Balloon>{{"Tavrin仍在后台运行，可通过右下角托盘图标重新打开。", "Tavrin", ""}}));
    EXPECT_EQ(_window.calls(), (std::vector<std::string>{"hide", "hide"}));
}

TEST_F(TrayTest, ShowWindowShowsThenRestores) {
    tray().show_window();  // no window: nothing to do
    window();
    tray().show_window();
    EXPECT_EQ(_window.calls(), (std::vector<std::string>{"show", "restore"}));
}

TEST_F(TrayTest, MenuClicksRunOnTheTrayThread) {
    window();
    started_tray();
    _fake->click("暂停接收新连接");
    ASSERT_TRUE(poll_until([this] { return !_fake->balloons_seen().empty(); }));
    EXPECT_EQ(_fake->balloons_seen()[0], (Balloon{"已暂停接收新连接。", "Tavrin", ""}));
    EXPECT_EQ(_fake->balloons_seen()[0].thread, "VistrelTray");

    _fake->click("打开Tavrin");
    _fake->click("退出Tavrin");
    ASSERT_TRUE(poll_until([this] { return _exit_requested.is_set(); }));
    ASSERT_TRUE(poll_until([this] { return _window.calls().size() == 3; }));
    EXPECT_EQ(_window.calls(), (std::vector<std::string>{"show", "restore", "destroy"}));
}

TEST_F(TrayTest, ExitFromTheMenuWithoutAWindowStopsTheTrayFromItsOwnThread) {
    started_tray();
    _fake->click("退出Tavrin");
    ASSERT_TRUE(poll_until([this] { return !tray().is_started(); }));
    EXPECT_EQ(_fake->count(&FakeTray::removes), 1);
}

TEST_F(TrayTest, StartAndStopAreIdempotent) {
    tray().stop();
    EXPECT_EQ(_fake->count(&FakeTray::removes), 0) << "stop before start does nothing";
    tray().start();
    tray().start();
    EXPECT_EQ(_fake->count(&FakeTray::shows), 1);
    tray().stop();
    tray().stop();
    EXPECT_EQ(_fake->count(&FakeTray::removes), 1);
    EXPECT_FALSE(tray().is_started());
}

TEST_F(TrayTest, ConcurrentStartsAndStopsShowAndRemoveOnce) {
    const auto twice = [](const std::function<void()>& call) {
        std::thread first(call);
        std::thread second(call);
        first.join();
        second.join();
    };
    tray();  // built here: the fixture's lazy construction is not for two threads
    twice([this] { tray().start(); });
    EXPECT_EQ(_fake->count(&FakeTray::shows), 1);
    twice([this] { tray().stop(); });
    EXPECT_EQ(_fake->count(&FakeTray::removes), 1);

    // Starts and stops mixed: the icon's state always ends as the manager's.
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] {
            for (int round = 0; round < 50; ++round) (i + round) % 2 ? tray().start() : tray().stop();
        });
    for (auto& thread : threads) thread.join();
    std::lock_guard guard(_fake->lock);
    EXPECT_EQ(_fake->visible, tray().is_started());
    EXPECT_EQ(_fake->shows - _fake->removes, tray().is_started() ? 1 : 0);
}

TEST_F(TrayTest, RefreshesFromManyThreadsWhileStatusesChange) {
    started_tray();
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this, i] {
            for (int round = 0; round < 50; ++round) {
                ReceiverStatus status;
                status.title = "状态 " + std::to_string(i) + "-" + std::to_string(round);
                _hub.set_status(status);
                tray().refresh_menu();
            }
        });
    for (auto& thread : threads) thread.join();
    _hub.set_status(ReceiverStatus{});
    EXPECT_EQ(_fake->menu_seen()[1].label, "状态：等待设备连接");
}

// Run under ASan, this catches a hook left pointing at a destroyed manager.
TEST_F(TrayTest, DestroyingTheManagerUnhooksItFromTheHubAndTheApprovalManager) {
    started_tray();
    _tray.reset();
    ReceiverStatus status;
    status.title = "之后";
    _hub.set_status(status);
    request_in_background("Pixel");
    _approval.shutdown();
    EXPECT_FALSE(request_result());
    EXPECT_TRUE(_fake->balloons_seen().empty());
}

}  // namespace
}  // namespace vistrel
