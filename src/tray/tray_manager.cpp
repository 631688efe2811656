#include "tray/tray_manager.hpp"

#include <fstream>
#include <iterator>
#include <utility>

#include "core/log.hpp"
#include "core/run_safely.hpp"
#include "core/thread.hpp"
#include "integration/windows_integration.hpp"
#include "core/errors.hpp"
#include "core/settings_store.hpp"
#include "core/text.hpp"
#include "platform/system.hpp"
#include "platform/window_host.hpp"
#include "player/player_hub.hpp"
#include "player/receiver_status.hpp"
#include "session/connection_approval.hpp"

namespace vistrel {
namespace {

std::string read_icon(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw OsError::from_errno("Unable to open the tray icon " + file.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || bytes.empty()) {
        throw OsError(std::make_error_code(std::errc::io_error), "Unable to read the tray icon " + file.string());
    }
    return bytes;
}

bool ask(const std::function<bool()>& disconnect) { return disconnect && disconnect(); }

platform::TrayMenuItem separator() {
    platform::TrayMenuItem item;
    item.separator = true;
    return item;
}

}  // namespace

std::string connection_request_text(const PendingApproval& pending) {
    return pending.device_name + " 正在请求通过 " + pending.protocol + " 投屏，请在 30 秒内确认。";
}

std::filesystem::path default_tray_icon_file() { return platform::executable_dir() / "assets" / "vistrel.ico"; }

TrayManager::TrayManager(SettingsStore& settings, PlayerHub& player_hub, ConnectionApprovalManager& approval,
                         TraySessions sessions, const Handle<platform::WindowHost>& window, Event& exit_requested,
                         const platform::TrayIconFactory& make_icon, const std::filesystem::path& icon_file)
    : _settings(settings),
      _player_hub(player_hub),
      _approval(approval),
      _sessions(std::move(sessions)),
      _window(window),
      _exit_requested(exit_requested) {
    platform::TrayIconOptions options;
    options.name = TRAY_ICON_NAME;
    options.tooltip = APP_NAME;
    options.image = read_icon(icon_file);
    options.menu = [this] { return menu(); };
    _icon = make_icon(std::move(options));
    _player_hub.set_status_handler([this](const ReceiverStatus& status) { on_status(status); });
    _approval.set_notification_handler([this](const PendingApproval& pending) { notify_connection(pending); });
}

TrayManager::~TrayManager() {
    _player_hub.set_status_handler({});
    _approval.set_notification_handler({});
    {
        std::lock_guard guard(_actions_lock);
        _actions_closed = true;
    }
    _actions_changed.notify_all();
    if (_action_thread.joinable()) {
        if (_action_thread.get_id() == std::this_thread::get_id())
            _action_thread.detach();  // destroyed by its own action: it ends on return
        else
            _action_thread.join();
    }
    _icon.reset();  // waits for a menu build in progress; none starts after
}

void TrayManager::start() {
    {
        std::lock_guard guard(_lifecycle_lock);
        if (_started.load()) return;
        _ensure_action_thread();
        _icon->show();
        _started.store(true);
    }
    // The check mark shows what the system has (after a reinstall, or a change made elsewhere),
    // renewed on the way where that needs no prompt.
    const std::optional<bool> in_effect = start_with_windows_in_effect();
    if (in_effect && *in_effect != _settings.start_with_windows()) {
        _settings.set_start_with_windows(*in_effect);
        refresh_menu();
    }
}

void TrayManager::stop() {
    std::lock_guard guard(_lifecycle_lock);
    if (!_started.load()) return;
    run_safely([this] { _icon->remove(); });
    _started.store(false);
}

void TrayManager::show_window() {
    platform::WindowHost* window = _window.get();
    if (!window) return;
    run_safely([window] { window->show(); });
    run_safely([window] { window->restore(); });
}

void TrayManager::hide_to_tray() {
    if (platform::WindowHost* window = _window.get()) run_safely([window] { window->hide(); });
    // Marked even when no balloon could be shown: the notice is never given twice.
    if (!_background_notice_shown.exchange(true)) notify(NOTICE_BACKGROUND);
}

void TrayManager::notify(const std::string& message, const std::string& title) {
    if (!_started.load()) return;
    try {
        _icon->notify(message, title);
    } catch (const std::runtime_error&) {
        log::debug("Tray notification is unavailable");
    }
}

void TrayManager::notify_connection(const PendingApproval& pending) {
    if (_settings.notification_sound()) run_safely([this] { _icon->beep(); });
    notify(connection_request_text(pending), NOTICE_REQUEST_TITLE);
    _flash_taskbar(_window.get());
    show_window();
}

void TrayManager::on_status(const ReceiverStatus& status) {
    std::string text = text::take(status.title, TRAY_STATUS_LIMIT);
    {
        std::lock_guard guard(_status_lock);
        // A session's stream info repeats its status at the sender's will; the menu only shows
        // the title, and every rebuild costs the desktop a new menu.
        if (_status_text == text) return;
        _status_text.swap(text);
    }
    refresh_menu();
}

std::string TrayManager::status_text() const {
    std::lock_guard guard(_status_lock);
    return _status_text;
}

void TrayManager::disconnect_current() {
    // Both are always asked: a stale claim must not keep the other kind of session running.
    const bool android = ask(_sessions.disconnect_android);
    const bool airplay = ask(_sessions.disconnect_airplay);
    if (android || airplay) notify(NOTICE_DISCONNECTED);
    refresh_menu();
}

void TrayManager::toggle_accepting() {
    const bool accepting = !_approval.accepting();
    _approval.set_accepting(accepting);
    notify(accepting ? NOTICE_RESUMED : NOTICE_PAUSED);
    refresh_menu();
}

void TrayManager::toggle_startup() {
    const bool wanted = !_settings.start_with_windows();
    if (_set_start_with_windows(wanted)) {
        _settings.set_start_with_windows(wanted);
        notify(wanted ? NOTICE_STARTUP_ON : NOTICE_STARTUP_OFF);
    }
    refresh_menu();
}

void TrayManager::exit_app() {
    _exit_requested.set();  // before the window goes, so the closing handler lets it close
    _approval.shutdown();
    if (platform::WindowHost* window = _window.get())
        run_safely([window] { window->destroy(); });
    else
        stop();
}

void TrayManager::refresh_menu() {
    if (!_started.load()) return;
    run_safely([this] { _icon->refresh_menu(); });
}

std::vector<platform::TrayMenuItem> TrayManager::menu() {
    // A click only queues its action: the facility's event loop must not wait for it.
    auto item = [this](const std::string& label, void (TrayManager::*member)()) {
        platform::TrayMenuItem entry;
        entry.label = label;
        if (member) entry.action = [this, member] { _post(member); };
        return entry;
    };
    std::vector<platform::TrayMenuItem> items;
    items.push_back(item(MENU_OPEN, &TrayManager::show_window));
    items.back().is_default = true;
    items.push_back(item(MENU_STATUS_PREFIX + status_text(), nullptr));
    items.back().enabled = false;
    items.push_back(separator());
    items.push_back(item(MENU_DISCONNECT, &TrayManager::disconnect_current));
    items.back().enabled = _sessions.display_owner && !_sessions.display_owner().empty();
    items.push_back(item(MENU_PAUSE, &TrayManager::toggle_accepting));
    items.back().checked = !_approval.accepting();
    items.push_back(item(MENU_STARTUP, &TrayManager::toggle_startup));
    items.back().checked = _settings.start_with_windows();
    items.push_back(separator());
    items.push_back(item(MENU_EXIT, &TrayManager::exit_app));
    return items;
}

void TrayManager::_ensure_action_thread() {
    std::lock_guard guard(_actions_lock);
    if (_action_thread.joinable() || _actions_closed) return;
    _action_thread = start_named_thread("VistrelTray", [this] { _run_actions(); });
}

void TrayManager::_post(void (TrayManager::*action)()) {
    {
        std::lock_guard guard(_actions_lock);
        if (!_action_thread.joinable() || _actions_closed) return;
        _actions.push_back(action);
    }
    _actions_changed.notify_one();
}

void TrayManager::_run_actions() {
    while (true) {
        void (TrayManager::*action)();
        {
            std::unique_lock lock(_actions_lock);
            _actions_changed.wait(lock, [this] { return _actions_closed || !_actions.empty(); });
            if (_actions_closed) return;
            action = _actions.front();
            _actions.pop_front();
        }
        try {
            (this->*action)();
        } catch (const std::exception&) {
            log::error_with_cause("Tray menu action failed");
        }
    }
}

}  // namespace vistrel
