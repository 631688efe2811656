#include "app/window_api.hpp"

#include <stdexcept>

#include "core/run_safely.hpp"
#include "integration/windows_integration.hpp"
#include "core/errors.hpp"
#include "core/names.hpp"
#include "core/quality_profile.hpp"
#include "core/settings_store.hpp"
#include "platform/window_host.hpp"
#include "receiver/vistrel_receiver.hpp"
#include "session/connection_approval.hpp"
#include "tray/tray_manager.hpp"

namespace vistrel {
namespace {

Json failure(const char* error = nullptr) {
    Json answer = Json::object();
    answer["ok"] = false;
    if (error) answer["error"] = error;
    return answer;
}

Json success() {
    Json answer = Json::object();
    answer["ok"] = true;
    return answer;
}

std::string as_text(const Json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

const Json& argument(const Json& args, std::size_t index) {
    static const Json missing;
    return args.is_array() && index < args.size() ? args[index] : missing;
}

}  // namespace

const std::vector<std::string>& WindowApi::method_names() {
    static const std::vector<std::string> names = {
        "toggle_fullscreen", "close_app", "get_settings", "respond_connection", "disconnect_current",
        "set_quality", "set_receiver_name", "set_tray_preferences", "get_network_status",
        "reveal_wifi_password", "reveal_hotspot_password", "set_mobile_hotspot", "run_self_check"};
    return names;
}

Json WindowApi::dispatch(const std::string& method, const Json& args) const {
    const auto arg = [&args](std::size_t index) -> const Json& { return argument(args, index); };
    if (method == "toggle_fullscreen") {
        toggle_fullscreen();
        return nullptr;
    }
    if (method == "close_app") {
        close_app();
        return nullptr;
    }
    if (method == "get_settings") return get_settings();
    if (method == "respond_connection") return respond_connection(arg(0), arg(1));
    if (method == "disconnect_current") return disconnect_current();
    if (method == "set_quality") return set_quality(arg(0));
    if (method == "set_receiver_name") return set_receiver_name(arg(0));
    if (method == "set_tray_preferences") return set_tray_preferences(arg(0), arg(1), arg(2));
    if (method == "get_network_status") return _network.get_network_status();
    if (method == "reveal_wifi_password") return _network.reveal_wifi_password();
    if (method == "reveal_hotspot_password") return _network.reveal_hotspot_password();
    if (method == "set_mobile_hotspot") return _network.set_mobile_hotspot(json_truth(arg(0)));
    if (method == "run_self_check") return run_self_check(arg(0));
    throw std::runtime_error("Unknown method: " + method);
}

void WindowApi::toggle_fullscreen() const {
    if (auto* window = _handles.window.get()) window->toggle_fullscreen();
}

void WindowApi::close_app() const {
    // With a tray the program goes on there; without one the window closes for good.
    if (auto* tray = _handles.tray.get())
        tray->hide_to_tray();
    else if (auto* window = _handles.window.get())
        window->destroy();
}

Json WindowApi::get_settings() const {
    Json answer = Json::object();
    if (const SettingsStore* settings = _handles.settings.get()) {
        answer["quality"] = settings->quality();
        answer["receiverName"] = settings->receiver_name();
        answer["minimizeToTray"] = settings->minimize_to_tray();
        answer["startWithWindows"] = settings->start_with_windows();
        answer["notificationSound"] = settings->notification_sound();
    } else {
        answer["quality"] = std::string(DEFAULT_QUALITY);
        answer["receiverName"] = default_receiver_name();
        answer["minimizeToTray"] = true;
        answer["startWithWindows"] = false;
        answer["notificationSound"] = true;
    }
    answer["profiles"] = profile_catalog();
    return answer;
}

Json WindowApi::respond_connection(const Json& token, const Json& allowed) const {
    ConnectionApprovalManager* approval = _handles.approval.get();
    if (!approval) return failure();
    Json answer = Json::object();
    answer["ok"] = approval->respond(as_text(token), json_truth(allowed));
    return answer;
}

Json WindowApi::disconnect_current() const {
    // The tray manager ends both kinds of session; until it exists there is nobody to ask.
    TrayManager* tray = _handles.tray.get();
    if (!tray) return failure();
    tray->disconnect_current();
    return success();
}

Json WindowApi::set_quality(const Json& quality) const {
    if (!quality.is_string() || !is_profile_key(quality.get<std::string>())) return failure("未知画质");
    VistrelReceiver* receiver = _handles.receiver.get();
    if (!receiver) return failure("接收服务尚未准备好");
    const QualityChange change = receiver->set_quality(quality.get<std::string>());
    Json answer = success();
    answer["quality"] = change.quality;
    answer["label"] = change.label;
    answer["active"] = change.active;
    return answer;
}

Json WindowApi::set_receiver_name(const Json& value) const {
    VistrelReceiver* receiver = _handles.receiver.get();
    if (!receiver) return failure("接收服务尚未准备好");
    std::string name;
    try {
        name = receiver->set_receiver_name(as_text(value));
    } catch (const InvalidValue& error) {
        Json answer = failure();
        answer["error"] = error.what();
        return answer;
    }
    Json answer = success();
    answer["receiverName"] = name;
    return answer;
}

Json WindowApi::set_tray_preferences(const Json& minimize_to_tray, const Json& start_with_windows,
                                     const Json& notification_sound) const {
    SettingsStore* settings = _handles.settings.get();
    if (!settings) return failure("设置服务尚未准备好");
    const bool start = json_truth(start_with_windows);
    switch (change_start_with_windows(start, Consent::ask)) {
        case StartupChange::done: break;
        case StartupChange::refused: return failure(STARTUP_CONSENT_REFUSED);
        case StartupChange::failed: return failure("无法修改开机启动设置");
    }
    settings->set_minimize_to_tray(json_truth(minimize_to_tray));
    settings->set_start_with_windows(start);
    settings->set_notification_sound(json_truth(notification_sound));
    // The menu's start-at-logon check mark follows the saved choice.
    if (TrayManager* tray = _handles.tray.get()) run_safely([tray] { tray->refresh_menu(); });
    return success();
}

Json WindowApi::run_self_check(const Json& client) const {
    return self_check_report(gather_self_check_facts(_handles, client, _firewall_probe));
}

}  // namespace vistrel
