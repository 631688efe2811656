// GTK 3 + WebKitGTK 4.1 window host. Everything that touches GTK runs on the thread that created
// the host (the main thread); other threads hand their operations over with g_main_context_invoke.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <webkit2/webkit2.h>

#include <atomic>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/gtk/compositing.hpp"
#include "platform/window_host.hpp"

namespace vistrel::platform {
namespace {

constexpr const char* MESSAGE_HANDLER = "vistrelHost";

class GtkWindowHost;

struct MainCall {
    GtkWindowHost* host;
    std::function<void()> action;
};

class GtkWindowHost final : public WindowHost {
public:
    GtkWindowHost(const WindowOptions& options, std::vector<std::string> methods, BridgeDispatcher dispatcher)
        : _options(options), _methods(std::move(methods)), _dispatcher(std::move(dispatcher)) {
        _build_window();
    }

    ~GtkWindowHost() override {
        std::list<Call> calls;
        {
            std::lock_guard guard(_calls_lock);
            calls.swap(_calls);
        }
        for (auto& call : calls) call.thread.join();
    }

    void show() override {
        _on_main([this] {
            gtk_widget_show(_window);
            gtk_window_present(GTK_WINDOW(_window));
        });
    }
    void hide() override { _on_main([this] { gtk_widget_hide(_window); }); }
    void restore() override { _on_main([this] { gtk_window_deiconify(GTK_WINDOW(_window)); }); }
    void toggle_fullscreen() override {
        _on_main([this] {
            if (_fullscreen)
                gtk_window_unfullscreen(GTK_WINDOW(_window));
            else
                gtk_window_fullscreen(GTK_WINDOW(_window));
        });
    }
    void destroy() override { _on_main([this] { gtk_widget_destroy(_window); }); }
    void request_close() override { _on_main([this] { gtk_window_close(GTK_WINDOW(_window)); }); }
    void set_urgent(bool urgent) override {
        _on_main([this, urgent] { gtk_window_set_urgency_hint(GTK_WINDOW(_window), urgent); });
    }
    bool is_visible() const override { return _visible.load(); }

    void run() override {
        if (_gone.load()) return;
        std::vector<guint> watches;
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
            watches.push_back(g_unix_signal_add(signal_number, &GtkWindowHost::_on_termination_signal, this));
        gtk_main();
        for (guint watch : watches) g_source_remove(watch);
    }

private:
    void _build_window() {
        _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(_window), _options.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(_window), _options.width, _options.height);
        GdkGeometry hints{};
        hints.min_width = _options.min_width;
        hints.min_height = _options.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(_window), nullptr, &hints, GDK_HINT_MIN_SIZE);

        GdkRGBA background{};
        gdk_rgba_parse(&background, _options.background.c_str());
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "window { background-color: " + _options.background + "; }";
        gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(_window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(content, MESSAGE_HANDLER);
        g_signal_connect(content, "script-message-received::vistrelHost", G_CALLBACK(&GtkWindowHost::_on_message), this);
        const std::string shim = bridge_shim_script(
            _methods, std::string("window.webkit.messageHandlers.") + MESSAGE_HANDLER + ".postMessage(text)");
        // Messages are checked against the page address on arrival (_on_message).
        WebKitUserScript* script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);

        _view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
        g_object_unref(content);
        webkit_web_view_set_background_color(_view, &background);
        WebKitSettings* settings = webkit_web_view_get_settings(_view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_enable_webrtc(settings, FALSE);
        webkit_settings_set_hardware_acceleration_policy(settings, preferred_acceleration_policy());
        gtk_container_add(GTK_CONTAINER(_window), GTK_WIDGET(_view));

        g_signal_connect(_window, "delete-event", G_CALLBACK(&GtkWindowHost::_on_delete), this);
        g_signal_connect(_window, "destroy", G_CALLBACK(&GtkWindowHost::_on_destroy), this);
        g_signal_connect(_window, "window-state-event", G_CALLBACK(&GtkWindowHost::_on_state), this);
        g_signal_connect(_window, "map", G_CALLBACK(&GtkWindowHost::_on_map), this);
        g_signal_connect(_window, "unmap", G_CALLBACK(&GtkWindowHost::_on_unmap), this);
        g_signal_connect(_window, "focus-in-event", G_CALLBACK(&GtkWindowHost::_on_focus), this);
        g_signal_connect(_view, "load-changed", G_CALLBACK(&GtkWindowHost::_on_load_changed), this);
        g_signal_connect(_view, "context-menu", G_CALLBACK(&GtkWindowHost::_on_context_menu), this);
        g_signal_connect(_view, "web-process-terminated", G_CALLBACK(&GtkWindowHost::_on_web_process_gone), this);

        webkit_web_view_load_uri(_view, _options.url.c_str());
        gtk_widget_show_all(_window);
    }

    // Runs `action` on the event-loop thread; immediately when already there.
    void _on_main(std::function<void()> action) {
        if (_gone.load()) throw std::runtime_error("The window is gone");
        auto* call = new MainCall{this, std::move(action)};
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pending = static_cast<MainCall*>(data);
                if (!pending->host->_gone.load()) pending->action();
                return G_SOURCE_REMOVE;
            },
            call, [](gpointer data) { delete static_cast<MainCall*>(data); });
    }

    static gboolean _on_termination_signal(gpointer self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        if (host->on_termination_request) host->on_termination_request();
        return G_SOURCE_CONTINUE;
    }

    static gboolean _on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        const bool close = !host->on_closing || host->on_closing();
        return close ? FALSE : TRUE;
    }

    static void _on_destroy(GtkWidget*, gpointer self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        host->_gone.store(true);
        host->_visible.store(false);
        host->_window = nullptr;
        host->_view = nullptr;
        if (host->on_closed) host->on_closed();
        if (gtk_main_level() > 0) gtk_main_quit();
    }

    static gboolean _on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
        static_cast<GtkWindowHost*>(self)->_fullscreen =
            (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        return FALSE;
    }
    static void _on_map(GtkWidget*, gpointer self) { static_cast<GtkWindowHost*>(self)->_visible.store(true); }
    static void _on_unmap(GtkWidget*, gpointer self) { static_cast<GtkWindowHost*>(self)->_visible.store(false); }
    static gboolean _on_focus(GtkWidget* window, GdkEvent*, gpointer) {
        gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
        return FALSE;
    }

    static void _on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        if (event == WEBKIT_LOAD_FINISHED && host->on_loaded) host->on_loaded();
    }

    // No browser context menu: there is nothing in it for a user of this window.
    static gboolean _on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
        return TRUE;
    }

    static void _on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
        webkit_web_view_reload(view);
    }

    static void _on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        if (!host->_view) return;
        const char* uri = webkit_web_view_get_uri(host->_view);
        if (!uri || !std::string_view(uri).starts_with(host->_options.trusted_origin)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        Json request = Json::parse(text, nullptr, false);
        g_free(text);
        if (!request.is_object() || !request["id"].is_number_integer() || !request["method"].is_string()) return;
        host->_start_call(request["id"].get<long long>(), request["method"].get<std::string>(),
                          request["args"].is_array() ? request["args"] : Json::array());
    }

    void _start_call(long long id, std::string method, Json args) {
        std::lock_guard guard(_calls_lock);
        _calls.remove_if([](Call& call) {
            if (!call.done->load()) return false;
            call.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, id, method = std::move(method), args = std::move(args), done] {
            const BridgeAnswer answer = run_bridge_call(_dispatcher, method, args);
            _settle(id, answer.ok, answer.value);
            done->store(true);
        });
        _calls.push_back(Call{std::move(thread), std::move(done)});
    }

    void _settle(long long id, bool ok, const Json& value) {
        std::string script = "window.__vistrelHostSettle && window.__vistrelHostSettle(" + std::to_string(id) + ", " +
                             (ok ? "true" : "false") + ", " + value.dump(-1, ' ', false, Json::error_handler_t::replace) +
                             ");";
        try {
            _on_main([this, script = std::move(script)] {
                if (_view)
                    webkit_web_view_evaluate_javascript(_view, script.c_str(), static_cast<gssize>(script.size()),
                                                        nullptr, nullptr, nullptr, nullptr, nullptr);
            });
        } catch (const std::runtime_error&) {
            // The window closed while the call ran; nobody waits for the answer.
        }
    }

    WindowOptions _options;
    std::vector<std::string> _methods;
    BridgeDispatcher _dispatcher;
    GtkWidget* _window = nullptr;  // event-loop thread only
    WebKitWebView* _view = nullptr;  // event-loop thread only
    bool _fullscreen = false;        // event-loop thread only
    std::atomic<bool> _gone{false};
    std::atomic<bool> _visible{false};

    struct Call {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex _calls_lock;  // guards _calls
    std::list<Call> _calls;
};

}  // namespace

std::unique_ptr<WindowHost> create_window_host(const WindowOptions& options, std::vector<std::string> methods,
                                               BridgeDispatcher dispatcher) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("Unable to open a display for the window");
    return std::make_unique<GtkWindowHost>(options, std::move(methods), std::move(dispatcher));
}

}  // namespace vistrel::platform

namespace vistrel::platform {

std::string web_runtime_version() {
    return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
           "." + std::to_string(webkit_get_micro_version()) + " GTK " + std::to_string(gtk_get_major_version()) + "." +
           std::to_string(gtk_get_minor_version()) + "." + std::to_string(gtk_get_micro_version());
}

}  // namespace vistrel::platform
