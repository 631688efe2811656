#include "app/application.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <boost/version.hpp>

#include "app/companion_services.hpp"
#include "app/handles.hpp"
#include "core/log.hpp"
#include "core/names.hpp"
#include "core/paths.hpp"
#include "core/run_safely.hpp"
#include "airplay/airplay_manager.hpp"
#include "integration/windows_integration.hpp"
#include "core/settings_store.hpp"
#include "core/version.hpp"
#include "platform/system.hpp"
#include "platform/window_host.hpp"
#include "player/player_http_server.hpp"
#include "player/player_hub.hpp"
#include "player/page_secret.hpp"
#include "player/player_page.hpp"
#include "app/window_api.hpp"
#include "receiver/vistrel_receiver.hpp"
#include "session/connection_approval.hpp"
#include "session/session_arbiter.hpp"
#include "tray/tray_manager.hpp"

namespace vistrel {
namespace {

// How long the end of the program waits for page calls that are still running.
constexpr std::chrono::seconds PAGE_CALL_GRACE{2};

class Application {
public:
    explicit Application(const LaunchOptions& options) : _options(options) {}

    // Only once no page call runs (end_page_calls): threads that call into other components end
    // first (tray actions, sessions and the AirPlay supervisor with their owners), then what they use.
    ~Application() {
        _window_requests.reset();
        _tray.reset();
        _airplay.reset();
        _receiver.reset();
        _http.reset();
        _window.reset();
        _approval.reset();
        _arbiter.reset();
        _hub.reset();
        _settings.reset();
    }
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // After run(): true when no page call is left inside the components, so they may be destroyed.
    bool end_page_calls() {
        if (_options.close_extra_page_bridge) _options.close_extra_page_bridge();
        return !_window || _window->end_page_calls(PAGE_CALL_GRACE);
    }

    // The event loop's error, once it has failed; empty otherwise.
    const std::string& loop_failure() const { return _loop_failure; }
    platform::WebViewFailure loop_failure_kind() const { return _loop_failure_kind; }

    int run() {
        log::info("Vistrel receiver %s starting runtime=%s", PROGRAM_VERSION, platform::web_runtime_version());
        const platform::InstanceCheck instance = platform::acquire_single_instance();
        if (instance != platform::InstanceCheck::only) {
            _report_other_instance(instance);
            return 0;
        }
        install_firewall_rules();
        _settings = std::make_unique<SettingsStore>();
        // Nothing is bound, announced or started for a window that cannot show.
        if (_web_view_cannot_run()) return 1;
        _create_components();
        _publish_handles();
        try {
            _start_services();
            _create_window();
            _create_tray();
            _attach_window_handlers();
        } catch (...) {
            // The AirPlay server is a process of its own: it must not outlive a failed start.
            run_safely([this] { _airplay->shutdown(); });
            throw;
        }
        return _run_event_loop();
    }

private:
    static void _report_other_instance(platform::InstanceCheck instance) {
        switch (instance) {
            case platform::InstanceCheck::ours_asked:
                log::info("Another Vistrel receiver instance is already running; its window was asked to come forward");
                break;
            case platform::InstanceCheck::elsewhere:
                log::info("Another Vistrel receiver instance is already running in another user's session");
                platform::show_failure_notice(APP_NAME, other_session_notice());
                break;
            default:
                log::info("Another Vistrel receiver instance is already running; it could not be asked for its window");
                break;
        }
    }

    // A test's own window host needs no web runtime.
    bool _web_view_cannot_run() {
        if (_options.window_host_factory) return false;
        const auto unavailable = platform::web_view_unavailable();
        if (!unavailable) return false;
        log::error("WebView runtime cannot run: %s", unavailable->what());
        _loop_failure = unavailable->what();
        _loop_failure_kind = unavailable->kind;
        return true;
    }

    void _create_components() {
        _page_secret = new_page_secret();
        _hub = std::make_unique<PlayerHub>(WEB_SOCKET_PORT, PLAYER_PAGE_ORIGIN, _page_secret);
        // Made with rights for every account before anything lands in it.
        platform::create_shared_folder(shared_data_dir());
        _arbiter = std::make_unique<SessionArbiter>();
        _arbiter->clear_stale();
        _approval = std::make_unique<ConnectionApprovalManager>(*_hub, APPROVAL_TIMEOUT, &_handles.window);
        _receiver = std::make_unique<VistrelReceiver>(*_hub, *_settings, *_arbiter, *_approval);
        AirPlayOptions airplay_options;
        // One mDNS responder for the whole program: the receiver's announces the server's services.
        airplay_options.services_changed = [this](const std::vector<AirPlayService>& services) {
            _receiver->set_companion_services(companion_services(services));
        };
        if (_options.airplay_relay_video) airplay_options.relay_video = *_options.airplay_relay_video;
        _airplay = std::make_unique<AirPlayManager>(*_hub, *_arbiter, _receiver->addresses(),
                                                    _receiver->receiver_name(), _approval.get(), airplay_options);
        _receiver->set_discovery_change_handler(
            [this](const std::vector<std::string>& addresses, const std::string& name) {
                _airplay->update_discovery(addresses, name);
            });
        _http = std::make_unique<PlayerHttpServer>(player_page(), platform::executable_dir() / "assets" / "brand-logo.png",
                                                   _page_secret);
    }

    void _publish_handles() {
        AppHandles& handles = _handles;
        handles.settings.publish(_settings.get());
        handles.receiver.publish(_receiver.get());
        handles.approval.publish(_approval.get());
        handles.airplay.publish(_airplay.get());
    }

    void _start_services() {
        _http->start();
        _receiver->start();
        _airplay->start();
    }

    void _create_window() {
        platform::WindowOptions window;
        window.title = APP_NAME;
        // The one place the secret goes: the page reads it from its own address.
        window.url = player_page_url(_page_secret, PLAYER_PORT);
        window.trusted_origin = std::string(PLAYER_ORIGIN) + "/";
        window.start_hidden = _options.background;
        const platform::BridgeDispatcher dispatcher = [this](const std::string& method, const Json& args) {
            return _window_api.dispatch(method, args);
        };
        // The host runs each call on a thread of its own; the log names it as the host does.
        const platform::BridgeDispatcher page_call = [dispatcher](const std::string& method, const Json& args) {
            log::set_thread_name("VistrelPageCall");
            return dispatcher(method, args);
        };
        if (_options.page_url_ready) _options.page_url_ready(window.url);
        const auto create = _options.window_host_factory ? _options.window_host_factory : platform::create_window_host;
        _window = create(window, WindowApi::method_names(), page_call);
        _handles.window.publish(_window.get());
        if (_options.extra_page_bridge) _options.extra_page_bridge(dispatcher);
    }

    void _create_tray() {
        TraySessions sessions;
        sessions.disconnect_android = [this] { return _receiver->disconnect_active(); };
        sessions.disconnect_airplay = [this] { return _airplay->disconnect_active(); };
        sessions.display_owner = [this] { return _arbiter->owner(); };
        _tray = std::make_unique<TrayManager>(*_settings, *_hub, *_approval, std::move(sessions), _handles.window,
                                              _exit_requested, platform::create_tray_icon);
        _handles.tray.publish(_tray.get());
        _tray->start();
        _window_requests = platform::serve_window_requests([this] {
            log::set_thread_name("VistrelInstance");
            log::info("A second start asked for the window");
            _tray->show_window();
        });
    }

    void _attach_window_handlers() {
        _window->on_closing = [this] { return _on_closing(); };
        _window->on_closed = [this] { _on_closed(); };
        // Only the first load: a reload or a new web view must not send an open window away.
        if (_options.background)
            _window->on_loaded = [this] {
                if (!_first_load_seen.exchange(true)) _tray->hide_to_tray();
            };
        // Logging out or a service manager stopping us is a real exit, as from the tray menu.
        _window->on_termination_request = [this] {
            _exit_requested.set();
            _approval->shutdown();
            run_safely([this] { _window->destroy(); });
        };
    }

    int _run_event_loop() {
        bool failed = false;
        try {
            _window->run();
        } catch (const platform::WindowLoopError& error) {
            log::error_with_cause("WebView runtime exited with an error");
            _loop_failure = error.what();
            _loop_failure_kind = error.kind;
            failed = true;
        } catch (const std::exception& error) {
            log::error_with_cause("WebView runtime exited with an error");
            _loop_failure = error.what();
            failed = true;
        }
        _stop_components();
        _stop_http_server();
        return failed ? 1 : 0;
    }

    bool _on_closing() {
        if (_exit_requested.is_set() || !_settings->minimize_to_tray()) return true;
        _tray->hide_to_tray();
        return false;
    }

    void _on_closed() {
        log::info("Window closed event");
        _exit_requested.set();
        _stop_components();
    }

    // Approval manager, tray, AirPlay manager, receiver: each stop is idempotent and safe
    // against the concurrent second call from the closed handler.
    void _stop_components() {
        _approval->shutdown();
        _tray->stop();
        _airplay->shutdown();
        _receiver->shutdown();
    }

    void _stop_http_server() { _http->shutdown(); }

    LaunchOptions _options;
    // Made at each start; handed only to the window (page_secret.hpp).
    std::string _page_secret;
    std::string _loop_failure;
    platform::WebViewFailure _loop_failure_kind = platform::WebViewFailure::other;
    // The components the page's facade and the late-built window reach; EXIT_REQUESTED, set once
    // the user really exits, never cleared.
    AppHandles _handles;
    Event _exit_requested;
    std::unique_ptr<SettingsStore> _settings;
    std::unique_ptr<PlayerHub> _hub;
    std::unique_ptr<SessionArbiter> _arbiter;
    std::unique_ptr<ConnectionApprovalManager> _approval;
    std::unique_ptr<VistrelReceiver> _receiver;
    std::unique_ptr<AirPlayManager> _airplay;
    std::unique_ptr<PlayerHttpServer> _http;
    std::unique_ptr<platform::WindowHost> _window;
    std::unique_ptr<TrayManager> _tray;
    std::unique_ptr<platform::WindowRequests> _window_requests;  // after the tray and window it shows
    std::atomic<bool> _first_load_seen{false};
    WindowApi _window_api{_handles};
};

}  // namespace

std::string start_failure_notice(const std::string& cause) {
    return std::string(APP_NAME) + " 启动失败，程序已退出。\n\n原因：" + cause;
}

std::string window_failure_notice(platform::WebViewFailure kind, const std::string& cause) {
    const std::string app(APP_NAME);
    std::string remedy;
    switch (kind) {
        case platform::WebViewFailure::loader_missing:
            remedy = app + " 的程序文件 WebView2Loader.dll 缺失或已损坏，请重新安装 " + app + "。";
            break;
        case platform::WebViewFailure::runtime_missing:
            remedy = "这台电脑没有安装 Microsoft Edge WebView2 Runtime。请从微软的下载页面安装它：\n" +
                     std::string(WEBVIEW2_RUNTIME_PAGE) + "\n然后重新启动 " + app + "。";
            break;
        case platform::WebViewFailure::other:
            remedy = "请修复或重新安装 Microsoft Edge WebView2 Runtime 后重新启动 " + app + "。";
            break;
    }
    return app + " 的窗口无法运行，程序已退出。\n" + remedy + "\n\n原因：" + cause;
}

std::string other_session_notice() {
    const std::string app(APP_NAME);
    return app + " 已经在这台电脑的另一个用户会话中运行。\n一台电脑同一时间只能运行一个 " + app +
           "：请在那个会话中退出它，或切换到那个会话使用它。";
}

LaunchOptions parse_command_line(const std::vector<std::string>& arguments) {
    LaunchOptions options;
    for (const auto& argument : arguments)
        if (argument == "--background") options.background = true;
    return options;
}

int run_application(const LaunchOptions& options) {
    auto application = std::make_unique<Application>(options);
    int status = 0;
    try {
        status = application->run();
    } catch (...) {
        // Threads of the components that did start still use them: the caller leaves without
        // destroying anything.
        (void)application.release();
        throw;
    }
    const bool calls_ended = application->end_page_calls();
    const std::string loop_failure = application->loop_failure();
    const platform::WebViewFailure loop_failure_kind = application->loop_failure_kind();
    if (calls_ended) {
        // Destroyed here, on the main thread, before any static object goes, and before the last
        // line: the threads it joins (the AirPlay supervisor's "exited" line) log no later.
        application.reset();
    } else {
        log::info("A page call is still running; it ends with the process");
    }
    log::info("Application main finished");
    // Everything has stopped (the ports are free) while the notice waits for the user.
    if (!loop_failure.empty())
        platform::show_failure_notice(APP_NAME, window_failure_notice(loop_failure_kind, loop_failure));
    if (!calls_ended) {
        // The call runs inside the components (a network tool can take most of a minute): the
        // process ends around it with nothing destroyed, instead of waiting for it.
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace vistrel
