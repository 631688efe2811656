// The tray on a Linux desktop: an AppIndicator (StatusNotifierItem with a D-Bus menu) and libnotify
// balloons. Everything that touches GTK runs on the thread that runs the GTK event loop; other
// threads queue their work there with g_idle_add, which never runs it on the calling thread.
// Without a StatusNotifier host the indicator quietly has nowhere to appear; without a session
// bus notify() throws and the caller reports it.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/tray_icon.hpp"

namespace vistrel::platform {
namespace {

constexpr const char* ICON_NAME = "vistrel-tray";

// A GLib-allocated error, freed on every path.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string message() const { return error ? error->message : "unknown error"; }
};

// Decodes the image and writes it as a PNG into a private folder, where the desktop looks it up
// by name. Returns that folder.
std::filesystem::path write_icon_png(const std::string& image) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GErrorHolder error;
    const bool decoded =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(), &error.error) &&
        gdk_pixbuf_loader_close(loader, &error.error);
    if (!decoded) {
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        throw std::runtime_error("Unable to decode the tray icon: " + error.message());
    }
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    gchar* folder = g_dir_make_tmp("vistrel-tray-XXXXXX", &error.error);
    if (!folder) {
        g_object_unref(loader);
        throw std::runtime_error("Unable to create the tray icon folder: " + error.message());
    }
    const std::filesystem::path path(folder);
    g_free(folder);
    const std::string file = (path / (std::string(ICON_NAME) + ".png")).string();
    const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error.error, nullptr);
    g_object_unref(loader);
    if (!saved) {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
        throw std::runtime_error("Unable to write the tray icon: " + error.message());
    }
    return path;
}

// State shared between the facility and the work it queued on the GTK loop. The GTK members are
// touched on the loop's thread only; the flags may be set from any thread.
struct IndicatorState {
    std::string name;
    std::string tooltip;
    std::filesystem::path icon_folder;
    std::atomic<bool> wanted_visible{false};
    std::atomic<bool> rebuild_queued{false};
    std::atomic<bool> closed{false};  // the facility is gone: queued work does nothing

    // Held around every call into the caller's code, so that once the facility is gone (closed
    // set under it) nothing calls the caller any more.
    std::mutex caller_lock;  // guards builder and the calls of item actions
    TrayMenuBuilder builder;

    AppIndicator* indicator = nullptr;  // loop thread only

    ~IndicatorState() {
        if (indicator) g_object_unref(indicator);
    }
};

// One menu item's action, tied to the state so that a click after the facility is gone is dropped.
struct ItemAction {
    std::weak_ptr<IndicatorState> state;
    std::function<void()> action;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
    auto* item = static_cast<ItemAction*>(data);
    const auto state = item->state.lock();
    if (!state) return;
    std::lock_guard guard(state->caller_lock);
    if (state->closed.load()) return;
    try {
        item->action();
    } catch (const std::exception&) {
        // The action only hands its work on; a failure there has nothing to tell the desktop.
    }
}

GtkWidget* make_item(const TrayMenuItem& item, const std::shared_ptr<IndicatorState>& state) {
    if (item.separator) return gtk_separator_menu_item_new();
    GtkWidget* widget = item.checked ? gtk_check_menu_item_new_with_label(item.label.c_str())
                                     : gtk_menu_item_new_with_label(item.label.c_str());
    // Set before the handler is connected, so the state itself is no click.
    if (item.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), *item.checked);
    gtk_widget_set_sensitive(widget, item.enabled);
    if (item.action) {
        g_signal_connect_data(
            widget, "activate", G_CALLBACK(on_item_activate), new ItemAction{state, item.action},
            [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags(0));
    }
    return widget;
}

// Loop thread: a new menu from the builder replaces the old one.
void rebuild_menu(const std::shared_ptr<IndicatorState>& state) {
    state->rebuild_queued.store(false);  // a refresh from now on queues another build
    if (!state->indicator || state->closed.load()) return;
    std::vector<TrayMenuItem> items;
    try {
        std::lock_guard guard(state->caller_lock);
        if (state->closed.load()) return;
        items = state->builder();
    } catch (const std::runtime_error&) {
        return;  // the menu stays as it was; the next refresh tries again
    }
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* default_item = nullptr;
    for (const TrayMenuItem& item : items) {
        GtkWidget* widget = make_item(item, state);
        if (item.is_default && !item.separator) default_item = widget;
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    gtk_widget_show_all(menu);
    GtkMenu* replaced = app_indicator_get_menu(state->indicator);
    app_indicator_set_menu(state->indicator, GTK_MENU(menu));  // takes its own reference
    app_indicator_set_secondary_activate_target(state->indicator, default_item);
    // A menu is a toplevel that GTK keeps until it is destroyed: dropping the reference alone
    // kept every menu ever built (about 70 KB each, one per status change).
    if (replaced) gtk_widget_destroy(GTK_WIDGET(replaced));
}

// Loop thread: brings the indicator to the visibility last asked for.
void apply_visibility(const std::shared_ptr<IndicatorState>& state) {
    if (state->closed.load()) return;
    const bool visible = state->wanted_visible.load();
    if (!state->indicator) {
        if (!visible) return;
        state->indicator = app_indicator_new_with_path(state->name.c_str(), ICON_NAME,
                                                       APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                       state->icon_folder.string().c_str());
        app_indicator_set_title(state->indicator, state->tooltip.c_str());
        rebuild_menu(state);
    }
    app_indicator_set_status(state->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
}

// Runs `work` on the GTK loop's thread, later, whichever thread asks.
void on_loop(std::function<void()> work) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

class IndicatorTrayIcon final : public TrayIcon {
public:
    explicit IndicatorTrayIcon(TrayIconOptions options) : _state(std::make_shared<IndicatorState>()) {
        if (!gdk_display_get_default()) throw std::runtime_error("No display for the tray icon");
        _state->name = std::move(options.name);
        _state->tooltip = std::move(options.tooltip);
        _state->builder = std::move(options.menu);  // nobody else sees the state yet
        _state->icon_folder = write_icon_png(options.image);
        _icon_file = (_state->icon_folder / (std::string(ICON_NAME) + ".png")).string();
    }

    ~IndicatorTrayIcon() override {
        {
            std::lock_guard guard(_state->caller_lock);  // waits for a build or click in progress
            _state->closed.store(true);
        }
        // The GTK objects go with the state, on the loop's thread.
        on_loop([state = std::move(_state)]() mutable { state.reset(); });
        std::error_code ignored;
        std::filesystem::remove_all(std::filesystem::path(_icon_file).parent_path(), ignored);
    }

    void show() override { _set_visible(true); }
    void remove() override { _set_visible(false); }

    void refresh_menu() override {
        if (_state->rebuild_queued.exchange(true)) return;  // the queued build will see this change
        on_loop([state = _state] { rebuild_menu(state); });
    }

    void notify(const std::string& message, const std::string& title) override {
        // libnotify keeps one process-wide connection and proxy, set up without a lock of its own.
        std::lock_guard guard(notify_lock());
        if (!notify_is_initted() && !notify_init(_state->name.c_str()))
            throw std::runtime_error("The notification service is unavailable");
        NotifyNotification* notification = notify_notification_new(title.c_str(), message.c_str(), _icon_file.c_str());
        GErrorHolder error;
        const bool shown = notify_notification_show(notification, &error.error);
        g_object_unref(notification);
        if (!shown) throw std::runtime_error("Unable to show a notification: " + error.message());
    }

    void beep() override {
        on_loop([] {
            if (GdkDisplay* display = gdk_display_get_default()) gdk_display_beep(display);
        });
    }

private:
    void _set_visible(bool visible) {
        _state->wanted_visible.store(visible);
        on_loop([state = _state] { apply_visibility(state); });
    }

    static std::mutex& notify_lock() {
        static std::mutex lock;  // guards libnotify's process-wide state
        return lock;
    }

    std::shared_ptr<IndicatorState> _state;
    std::string _icon_file;
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(TrayIconOptions options) {
    return std::make_unique<IndicatorTrayIcon>(std::move(options));
}

}  // namespace vistrel::platform
