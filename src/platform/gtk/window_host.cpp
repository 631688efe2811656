// GTK 3 + WebKitGTK 4.1 window host. Everything that touches GTK runs on the thread that created
// the host (the main thread); other threads hand their operations over with g_main_context_invoke.
// A page whose process dies is loaded again; so is one that stops answering the host's sign-of-life
// asks or that WebKit finds unresponsive (its process is ended first).

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/log.hpp"
#include "platform/gtk/compositing.hpp"
#include "platform/system.hpp"
#include "platform/window_host.hpp"

// Last: Xlib defines macros (None, Status, True...) that other headers must not see.
#include <gdk/gdkx.h>

namespace vistrel::platform {
namespace {

constexpr const char* MESSAGE_HANDLER = "vistrelHost";
// The OS name of the threads that run page calls (what the crash report shows).
constexpr const char* PAGE_CALL_THREAD = "VistrelPageCall";
// The page is asked for a sign of life this often; so many asks in a row left unanswered make it
// hung. WebKit notices a hung page by itself only when input waits for it.
constexpr guint LIFE_CHECK_SECONDS = 5;
constexpr int UNANSWERED_CHECKS_FOR_HUNG = 3;

// errno of the last broken X connection; Xlib's handlers carry no state of ours.
std::atomic<int> g_display_errno{0};

// Replaces GDK's handler, which ends the process on the spot: the loss is handed to the loop
// through the per-display exit handler (GtkWindowHost::_on_display_lost) instead.
int note_display_io_error(Display*) {
    g_display_errno.store(errno);
    return 0;
}

// Once no host listens: what Xlib and GDK do by default, end the process.
void leave_on_display_loss(Display*, void*) { std::_Exit(1); }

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
        _catch_display_loss();
    }

    ~GtkWindowHost() override {
        _stop_life_checks();
        g_object_unref(_checks);
        if (_xdisplay) XSetIOErrorExitHandler(_xdisplay, &leave_on_display_loss, nullptr);
        std::list<Call> calls;
        {
            std::lock_guard guard(_calls_lock);
            _bridge_closed = true;
            calls.swap(_calls);
        }
        for (auto& call : calls) call.thread.join();
    }

    bool end_page_calls(std::chrono::milliseconds grace) override {
        std::unique_lock lock(_calls_lock);
        _bridge_closed = true;
        _calls_changed.wait_for(lock, grace, [this] {
            return std::all_of(_calls.begin(), _calls.end(), [](const Call& call) { return call.done->load(); });
        });
        _join_finished_calls();
        return _calls.empty();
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
        if (!_gone.load()) _run_loop();
        if (_display_lost.load()) {
            // A closed connection leaves errno without meaning (EAGAIN); a reset or a broken pipe says more.
            const int error = g_display_errno.load();
            std::string cause = "Lost the connection to the X display " + _display_name;
            if (error != 0 && error != EAGAIN) cause += std::string(": ") + std::strerror(error);
            throw std::runtime_error(cause);
        }
    }

private:
    void _run_loop() {
        std::vector<guint> watches;
        for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
            watches.push_back(g_unix_signal_add(signal_number, &GtkWindowHost::_on_termination_signal, this));
        gtk_main();
        for (guint watch : watches) g_source_remove(watch);
    }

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

        // The iPad's sound starts with its stream, which a click may not precede.
        WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
        _view = WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "website-policies", policies, nullptr));
        g_object_unref(policies);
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
        g_signal_connect(_view, "notify::is-web-process-responsive", G_CALLBACK(&GtkWindowHost::_on_responsiveness), this);

        _life_check = g_timeout_add_seconds(LIFE_CHECK_SECONDS, &GtkWindowHost::_check_life, this);
        webkit_web_view_load_uri(_view, _options.url.c_str());
        if (!_options.start_hidden) {
            gtk_widget_show_all(_window);
            return;
        }
        // Realized, so that the window exists with its title, but never mapped until show().
        gtk_widget_show(GTK_WIDGET(_view));
        gtk_widget_realize(_window);
    }

    // A broken X connection ends the event loop with an error (run() throws) rather than the
    // process. Xlib lets the loop go on once the exit handler returns; the display is dead then.
    void _catch_display_loss() {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return;
        _xdisplay = GDK_DISPLAY_XDISPLAY(display);
        _display_name = DisplayString(_xdisplay);
        XSetIOErrorHandler(&note_display_io_error);
        XSetIOErrorExitHandler(_xdisplay, &GtkWindowHost::_on_display_lost, this);
    }

    static void _on_display_lost(Display*, void* self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        if (host->_display_lost.exchange(true)) return;
        host->_gone.store(true);  // no window operation can reach it any more
        host->_visible.store(false);
        if (gtk_main_level() > 0) gtk_main_quit();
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
        host->_stop_life_checks();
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

    // A hung page is ended; its end loads the page again (above).
    static void _on_responsiveness(WebKitWebView* view, GParamSpec*, gpointer self) {
        if (!webkit_web_view_get_is_web_process_responsive(view)) static_cast<GtkWindowHost*>(self)->_end_hung_page();
    }

    void _end_hung_page() {
        log::warning("The page stopped responding; it is loaded again");
        _check_outstanding = false;
        _unanswered = 0;
        webkit_web_view_terminate_web_process(_view);
    }

    static gboolean _check_life(gpointer self) {
        auto* host = static_cast<GtkWindowHost*>(self);
        if (host->_check_outstanding) {
            if (++host->_unanswered >= UNANSWERED_CHECKS_FOR_HUNG) host->_end_hung_page();
            return G_SOURCE_CONTINUE;
        }
        host->_check_outstanding = true;
        webkit_web_view_evaluate_javascript(host->_view, "0", 1, nullptr, nullptr, host->_checks,
                                            &GtkWindowHost::_on_life_sign, host);
        return G_SOURCE_CONTINUE;
    }

    static void _on_life_sign(GObject* view, GAsyncResult* result, gpointer self) {
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) g_object_unref(value);
        const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error) g_error_free(error);
        if (cancelled) return;  // the host is going or gone
        auto* host = static_cast<GtkWindowHost*>(self);
        host->_check_outstanding = false;
        host->_unanswered = 0;
    }

    void _stop_life_checks() {
        if (_life_check) g_source_remove(_life_check);
        _life_check = 0;
        g_cancellable_cancel(_checks);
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
        if (_bridge_closed) return;  // the program is ending: nobody waits for the answer
        _join_finished_calls();
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, id, method = std::move(method), args = std::move(args), done] {
            set_os_thread_name(PAGE_CALL_THREAD);
            const BridgeAnswer answer = run_bridge_call(_dispatcher, method, args);
            _settle(id, answer.ok, answer.value);
            {
                std::lock_guard guard(_calls_lock);
                done->store(true);
            }
            _calls_changed.notify_all();
        });
        _calls.push_back(Call{std::move(thread), std::move(done)});
    }

    // Under `_calls_lock`.
    void _join_finished_calls() {
        _calls.remove_if([](Call& call) {
            if (!call.done->load()) return false;
            call.thread.join();
            return true;
        });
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
    GCancellable* _checks = g_cancellable_new();  // the sign-of-life asks still out
    guint _life_check = 0;           // event-loop thread only: the timer of the asks
    bool _check_outstanding = false;  // event-loop thread only
    int _unanswered = 0;             // event-loop thread only: checks in a row without an answer
    std::atomic<bool> _gone{false};
    std::atomic<bool> _visible{false};
    std::atomic<bool> _display_lost{false};
    Display* _xdisplay = nullptr;  // X only; set at construction
    std::string _display_name;      // set at construction

    struct Call {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex _calls_lock;  // guards _calls, _bridge_closed and each call's `done` change
    std::condition_variable _calls_changed;  // a call finished
    std::list<Call> _calls;
    bool _bridge_closed = false;
};

}  // namespace

std::unique_ptr<WindowHost> create_window_host(const WindowOptions& options, std::vector<std::string> methods,
                                               BridgeDispatcher dispatcher) {
    if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("Unable to open a display for the window");
    return std::make_unique<GtkWindowHost>(options, std::move(methods), std::move(dispatcher));
}

}  // namespace vistrel::platform

namespace vistrel::platform {

void show_failure_notice(const std::string& title, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
}

std::optional<WindowLoopError> web_view_unavailable() { return std::nullopt; }

std::string web_runtime_version() {
    return "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) +
           "." + std::to_string(webkit_get_micro_version()) + " GTK " + std::to_string(gtk_get_major_version()) + "." +
           std::to_string(gtk_get_minor_version()) + "." + std::to_string(gtk_get_micro_version());
}

}  // namespace vistrel::platform
