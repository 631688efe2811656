// TrayManager: what the program puts into the tray and what it does with the tray's events. Owns
// the tray icon (through the injected facility), its menu model, the balloons, the sound and
// flash that announce a connection request, the hiding of the window to the tray, and the
// "VistrelTray" thread on which every menu action runs. The settings, hub, approval manager, the
// session controls, the window handle and the exit event are shared with the rest of the program
// and outlive the manager.
//
// Threads: the main thread constructs, starts and stops; "VistrelTray" runs menu actions
// (including exit_app); the window's closing, closed and loaded handlers call hide_to_tray and
// stop; page-call threads call hide_to_tray, disconnect_current and refresh_menu; session threads
// and the AirPlay supervisor call notify_connection and on_status; the facility's event loop
// runs menu(). start/stop are idempotent and safe against concurrent calls.
// Locks: `_lifecycle_lock` is taken before `_actions_lock` (start); both are otherwise leaves, and
// under `_lifecycle_lock` only the facility's show/remove run (they hand over and return).
// `_status_lock` is a leaf held only to copy or replace the status text. menu() takes the
// settings', approval manager's and arbiter's locks one at a time, holding none of ours; the
// facility may hold its own lock around menu() and around a click (which takes `_actions_lock`).
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event.hpp"
#include "core/handle.hpp"
#include "core/names.hpp"
#include "platform/tray_icon.hpp"

namespace vistrel {

class SettingsStore;
class PlayerHub;
class ConnectionApprovalManager;
struct PendingApproval;
struct ReceiverStatus;
namespace platform { class WindowHost; }

inline constexpr const char* TRAY_ICON_NAME = "Vistrel";
// Code points of a status title the menu shows.
inline constexpr std::size_t TRAY_STATUS_LIMIT = 48;
inline constexpr const char* TRAY_INITIAL_STATUS = "等待设备连接";

// Menu labels, in menu order.
inline constexpr const char* MENU_OPEN = "打开Tavrin";
inline constexpr const char* MENU_STATUS_PREFIX = "状态：";
inline constexpr const char* MENU_DISCONNECT = "断开当前投屏";
inline constexpr const char* MENU_PAUSE = "暂停接收新连接";
inline constexpr const char* MENU_STARTUP = "开机自动启动";
inline constexpr const char* MENU_EXIT = "退出Tavrin";

// Balloon texts and titles.
inline constexpr const char* NOTICE_BACKGROUND = "Tavrin仍在后台运行，可通过右下角托盘图标重新打开。";
inline constexpr const char* NOTICE_REQUEST_TITLE = "收到投屏请求";
inline constexpr const char* NOTICE_DISCONNECTED = "当前投屏连接已断开。";
inline constexpr const char* NOTICE_RESUMED = "已恢复接收新连接。";
inline constexpr const char* NOTICE_PAUSED = "已暂停接收新连接。";
inline constexpr const char* NOTICE_STARTUP_ON = "已开启开机自动启动。";
inline constexpr const char* NOTICE_STARTUP_OFF = "已关闭开机自动启动。";

// "{device_name} 正在请求通过 {protocol} 投屏，请在 30 秒内确认。"
std::string connection_request_text(const PendingApproval& pending);

// The running sessions, as the tray sees them. An empty member counts as "nothing there".
struct TraySessions {
    std::function<bool()> disconnect_android;    // true when it ended a session
    std::function<bool()> disconnect_airplay;    // true when it ended a session
    std::function<std::string()> display_owner;  // empty text while no session owns the display
};

// assets/vistrel.ico beside the executable.
std::filesystem::path default_tray_icon_file();

class TrayManager {
public:
    // Reads the icon file, builds the icon and its menu, then becomes the hub's status observer
    // and the approval manager's notification handler. OsError when the icon file is missing or
    // unreadable; std::runtime_error when the facility cannot take it. `window`: the program's
    // window, whose actions are skipped while the handle is empty. `exit_requested`: the
    // application's EXIT_REQUESTED, set by exit_app.
    TrayManager(SettingsStore& settings, PlayerHub& player_hub, ConnectionApprovalManager& approval,
                TraySessions sessions, const Handle<platform::WindowHost>& window, Event& exit_requested,
                const platform::TrayIconFactory& make_icon,
                const std::filesystem::path& icon_file = default_tray_icon_file());
    // Unhooks from the hub and the approval manager, ends the "VistrelTray" thread after its
    // current action, then removes the facility. The components must still be alive.
    ~TrayManager();
    TrayManager(const TrayManager&) = delete;
    TrayManager& operator=(const TrayManager&) = delete;

    // Shows the icon and sets "startWithWindows" to whether start at logon is on for this account
    // now (unchanged when that cannot be read). Does nothing when started.
    void start();
    // Removes the icon (best effort). Does nothing when not started. Never waits for a menu action,
    // so a menu action may call it.
    void stop();
    bool is_started() const { return _started.load(); }

    void show_window();
    // Hides the window; the first call ever also gives the background notice.
    void hide_to_tray();
    // A balloon while started; a desktop that cannot show one costs a DEBUG line.
    void notify(const std::string& message, const std::string& title = APP_NAME);
    // The approval manager's notification handler: sound, balloon, flash, window.
    void notify_connection(const PendingApproval& pending);
    // The hub's status observer.
    void on_status(const ReceiverStatus& status);
    void disconnect_current();
    void toggle_accepting();
    void toggle_startup();
    // Real exit: EXIT_REQUESTED, approval refused, window destroyed (or, without one, tray stopped).
    void exit_app();
    // Recomputes the status label and the item states, while started.
    void refresh_menu();

    // The menu as it is now; the facility builds from it.
    std::vector<platform::TrayMenuItem> menu();
    std::string status_text() const;

private:
    // Queues a menu action for "VistrelTray"; dropped when the thread is not running.
    void _post(void (TrayManager::*action)());
    void _run_actions();
    void _ensure_action_thread();

    SettingsStore& _settings;
    PlayerHub& _player_hub;
    ConnectionApprovalManager& _approval;
    TraySessions _sessions;
    const Handle<platform::WindowHost>& _window;
    Event& _exit_requested;

    mutable std::mutex _status_lock;  // guards _status_text
    std::string _status_text = TRAY_INITIAL_STATUS;
    std::atomic<bool> _started{false};
    std::atomic<bool> _background_notice_shown{false};
    std::unique_ptr<platform::TrayIcon> _icon;

    std::mutex _lifecycle_lock;  // serialises start and stop with the facility's show/remove

    std::mutex _actions_lock;  // guards _actions, _actions_closed, _action_thread
    std::condition_variable _actions_changed;
    std::deque<void (TrayManager::*)()> _actions;
    bool _actions_closed = false;
    std::thread _action_thread;
};

}  // namespace vistrel
