// The GTK tray facility under the real tray manager, on a real desktop session: an X server, a
// session bus and dunst as the notification service (CTest runs this through xvfb-run,
// dbus-run-session and with_dunst.sh). Nothing here hosts StatusNotifier items, so the menu is read
// the way a tray host reads it: over D-Bus from the exported item. A second CTest entry runs
// without a session bus, where the facility must degrade quietly.
// The GTK loop runs on a thread of its own, as the main thread's loop does in the program.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/settings_store.hpp"
#include "platform/tray_icon.hpp"
#include "player/player_hub.hpp"
#include "player/receiver_status.hpp"
#include "session/connection_approval.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_manager.hpp"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

constexpr auto DEADLINE = 15s;  // only to keep a broken test from hanging
constexpr const char* ITEM_PATH = "/org/ayatana/NotificationItem/Vistrel";
constexpr const char* MENU_PATH = "/org/ayatana/NotificationItem/Vistrel/Menu";

bool poll_until(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// gtk_main on a thread of its own for the whole test program.
class GtkLoop : public ::testing::Environment {
public:
    void SetUp() override {
        std::promise<bool> ready;
        auto initialised = ready.get_future();
        _thread = std::thread([&ready] {
            if (!gtk_init_check(nullptr, nullptr)) {
                ready.set_value(false);
                return;
            }
            ready.set_value(true);
            gtk_main();
        });
        ASSERT_TRUE(initialised.get()) << "no X display";
    }
    void TearDown() override {
        drain();
        g_idle_add(
            [](gpointer) -> gboolean {
                gtk_main_quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
        _thread.join();
    }

    // Returns once the loop has run everything queued before the call.
    static void drain() {
        std::promise<void> done;
        auto finished = done.get_future();
        g_idle_add_full(
            G_PRIORITY_LOW,
            [](gpointer data) -> gboolean {
                static_cast<std::promise<void>*>(data)->set_value();
                return G_SOURCE_REMOVE;
            },
            &done, nullptr);
        ASSERT_EQ(finished.wait_for(DEADLINE), std::future_status::ready);
    }

private:
    std::thread _thread;
};

// One entry of the exported menu, with the dbusmenu properties a tray host reads.
struct ExportedItem {
    int id = 0;
    std::string label;
    std::string type;         // "separator" or empty
    bool enabled = true;      // the property is present only when false
    std::string toggle_type;  // "checkmark" for a check item
    int toggle_state = -1;
};

// The session bus as a tray host sees it: a connection of its own.
class TrayHost {
public:
    TrayHost() {
        GError* error = nullptr;
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (address) {
            _connection = g_dbus_connection_new_for_address_sync(
                address,
                GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                     G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            g_free(address);
        }
        if (error) g_error_free(error);
        // The item lives on this process's shared session connection, which the indicator uses.
        // Held here, as GLib drops the shared connection with its last reference.
        _shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (_shared) _item_owner = g_dbus_connection_get_unique_name(_shared);
    }
    ~TrayHost() {
        if (_connection) g_object_unref(_connection);
        if (_shared) g_object_unref(_shared);
    }
    bool connected() const { return _connection && !_item_owner.empty(); }

    // An org.kde.StatusNotifierItem property as text; empty when it cannot be read.
    std::string item_property(const char* name) const {
        GVariant* reply = _call(ITEM_PATH, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
        if (!reply) return {};
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        std::string text = g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ? g_variant_get_string(value, nullptr) : "";
        g_variant_unref(value);
        g_variant_unref(reply);
        return text;
    }

    std::vector<ExportedItem> menu() const {
        std::vector<ExportedItem> items;
        GVariant* reply = _call(MENU_PATH, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
        if (!reply) return items;
        GVariant* layout = g_variant_get_child_value(reply, 1);
        GVariant* children = g_variant_get_child_value(layout, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            items.push_back(_parse(child));
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(layout);
        g_variant_unref(reply);
        return items;
    }

    // What a host sends when the user clicks an item.
    bool click(int id) const {
        GVariant* reply = _call(MENU_PATH, "com.canonical.dbusmenu", "Event",
                                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        if (reply) g_variant_unref(reply);
        return reply != nullptr;
    }

private:
    static ExportedItem _parse(GVariant* child) {
        ExportedItem item;
        GVariant* properties = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &item.id, &properties, nullptr);
        GVariantDict dict;
        g_variant_dict_init(&dict, properties);
        const gchar* text = nullptr;
        gboolean flag = TRUE;
        gint32 number = -1;
        if (g_variant_dict_lookup(&dict, "label", "&s", &text)) item.label = text;
        if (g_variant_dict_lookup(&dict, "type", "&s", &text)) item.type = text;
        if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) item.enabled = flag;
        if (g_variant_dict_lookup(&dict, "toggle-type", "&s", &text)) item.toggle_type = text;
        if (g_variant_dict_lookup(&dict, "toggle-state", "i", &number)) item.toggle_state = number;
        g_variant_dict_clear(&dict);
        g_variant_unref(properties);
        return item;
    }

    GVariant* _call(const char* path, const char* interface, const char* method, GVariant* arguments) const {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(_connection, _item_owner.c_str(), path, interface, method,
                                                      arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error) g_error_free(error);
        return reply;
    }

    GDBusConnection* _connection = nullptr;
    GDBusConnection* _shared = nullptr;
    std::string _item_owner;
};

const ExportedItem* find_item(const std::vector<ExportedItem>& menu, const std::string& label) {
    for (const auto& item : menu)
        if (item.label == label) return &item;
    return nullptr;
}

std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The components a tray manager stands on, in a temp folder; no page is served.
struct Components {
    testing::TempDir dir;
    SettingsStore settings{dir / "settings.json"};
    PlayerHub hub{0};
    ConnectionApprovalManager approval{hub, 5s};
    Handle<platform::WindowHost> window;  // no window here
    Event exit_requested;
    std::mutex owner_lock;  // guards owner
    std::string owner;

    TraySessions sessions() {
        return TraySessions{[] { return false; }, [] { return false; },
                            [this] {
                                std::lock_guard guard(owner_lock);
                                return owner;
                            }};
    }
    std::unique_ptr<TrayManager> tray() {
        return std::make_unique<TrayManager>(settings, hub, approval, sessions(), window, exit_requested,
                                             platform::create_tray_icon,
                                             VISTREL_TRAY_ICON);
    }
};

TEST(TrayDesktop, TheMenuAndBalloonsReachTheSessionBus) {
    const char* record = std::getenv("VISTREL_NOTIFICATION_RECORD");
    if (!record) GTEST_SKIP() << "needs with_dunst.sh";
    TrayHost host;
    ASSERT_TRUE(host.connected());
    Components components;
    components.owner = "android";
    auto tray = components.tray();

    tray->start();
    ASSERT_TRUE(poll_until([&] { return host.item_property("Status") == "Active"; }));
    EXPECT_EQ(host.item_property("Id"), "Vistrel");
    EXPECT_EQ(host.item_property("Title"), "Tavrin");
    const std::filesystem::path icon_folder = host.item_property("IconThemePath");
    EXPECT_TRUE(std::filesystem::is_regular_file(icon_folder / (host.item_property("IconName") + ".png")));

    std::vector<ExportedItem> menu = host.menu();
    std::vector<std::string> labels;
    for (const auto& item : menu) labels.push_back(item.type == "separator" ? "---" : item.label);
    EXPECT_EQ(labels, (std::vector<std::string>{"打开Tavrin", "状态：等待设备连接", "---", "断开当前投屏",
                                                "暂停接收新连接", "开机自动启动", "---", "退出Tavrin"}));
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_FALSE(menu[1].enabled);
    EXPECT_TRUE(menu[3].enabled) << "a session owns the display";
    EXPECT_EQ(menu[4].toggle_type, "checkmark");
    EXPECT_EQ(menu[4].toggle_state, 0);
    EXPECT_EQ(menu[5].toggle_type, "checkmark");

    ReceiverStatus status;
    status.title = "正在投屏";
    components.hub.set_status(status);
    EXPECT_TRUE(poll_until([&] { return find_item(host.menu(), "状态：正在投屏") != nullptr; }));

    // A host's click runs the action on the tray's thread; the balloon reaches dunst. Each
    // refresh exports a new menu with new ids, so the id is read again.
    const ExportedItem* pause = find_item(menu = host.menu(), "暂停接收新连接");
    ASSERT_TRUE(pause);
    ASSERT_TRUE(host.click(pause->id));
    EXPECT_TRUE(poll_until([&] { return !components.approval.accepting(); }));
    EXPECT_TRUE(poll_until([&] {
        const std::vector<ExportedItem> now = host.menu();
        const ExportedItem* paused = find_item(now, "暂停接收新连接");
        return paused && paused->toggle_state == 1;
    }));
    EXPECT_TRUE(poll_until(
        [&] { return read_text(record).find("Vistrel\tTavrin\t已暂停接收新连接。\n") != std::string::npos; }))
        << read_text(record);

    PendingApproval pending;
    pending.device_name = "iPad";
    pending.protocol = "AirPlay";
    tray->notify_connection(pending);
    EXPECT_TRUE(poll_until([&] {
        return read_text(record).find("Vistrel\t收到投屏请求\tiPad 正在请求通过 AirPlay 投屏，请在 30 秒内确认。\n") !=
               std::string::npos;
    })) << read_text(record);

    tray->stop();
    EXPECT_TRUE(poll_until([&] { return host.item_property("Status") == "Passive"; }));
    tray.reset();
    GtkLoop::drain();
}

TEST(TrayWithoutBus, TheFacilityDegradesQuietly) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus) {
        g_object_unref(bus);
        GTEST_SKIP() << "a session bus is present";
    }
    platform::TrayIconOptions options;
    options.name = "Vistrel";
    options.tooltip = "Tavrin";
    {
        std::ifstream in(VISTREL_TRAY_ICON, std::ios::binary);
        options.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    options.menu = [] {
        platform::TrayMenuItem open;
        open.label = "打开Tavrin";
        return std::vector<platform::TrayMenuItem>{open};
    };
    auto icon = platform::create_tray_icon(options);
    icon->show();
    icon->refresh_menu();
    EXPECT_THROW(icon->notify("没有会话总线", "Tavrin"), std::runtime_error);
    icon->remove();
    GtkLoop::drain();  // the indicator was made, menu and all, without a bus
    icon.reset();

    // The manager only reports it (at DEBUG, which the log leaves out).
    Components components;
    auto tray = components.tray();
    tray->start();
    EXPECT_NO_THROW(tray->hide_to_tray());
    EXPECT_NO_THROW(tray->toggle_accepting());
    EXPECT_FALSE(components.approval.accepting());
    tray->stop();
    tray.reset();
    GtkLoop::drain();
}

// Resident memory of this process in KB.
long resident_kb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Each rebuilt menu replaces the one before; the old menus must not pile up (a sender that
// repeated its status had the menu built thousands of times, 70 KB each kept for good).
TEST(TrayIcon, RebuiltMenusDoNotPileUp) {
    constexpr int BUILDS = 2000;
    std::atomic<int> built{0};
    platform::TrayIconOptions options;
    options.name = "VistrelMenus";
    options.tooltip = "Tavrin";
    {
        std::ifstream in(VISTREL_TRAY_ICON, std::ios::binary);
        options.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    options.menu = [&built] {
        ++built;
        std::vector<platform::TrayMenuItem> items(8);
        for (std::size_t i = 0; i < items.size(); ++i) {
            items[i].label = "菜单项 " + std::to_string(i);
            items[i].action = [] {};
        }
        return items;
    };
    auto icon = platform::create_tray_icon(options);
    icon->show();
    GtkLoop::drain();
    const long before = resident_kb();
    // From another thread, as fast as statuses come, while the loop builds what it can.
    while (built.load() < BUILDS) {
        icon->refresh_menu();
        std::this_thread::sleep_for(40us);
    }
    GtkLoop::drain();
    const long grown_kb = resident_kb() - before;
    icon.reset();
    GtkLoop::drain();
    EXPECT_LT(grown_kb, 20 * 1024) << "after " << built.load() << " menus";
}

TEST(TrayIcon, AnImageThatIsNoImageIsRefused) {
    platform::TrayIconOptions options;
    options.name = "Vistrel";
    options.image = "not an image";
    options.menu = [] { return std::vector<platform::TrayMenuItem>{}; };
    EXPECT_THROW(platform::create_tray_icon(options), std::runtime_error);
}

}  // namespace
}  // namespace vistrel

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new vistrel::GtkLoop);
    return RUN_ALL_TESTS();
}
