// TrayIcon: the desktop's notification-area icon with its menu, balloon notifications and the
// attention sound. What goes into the menu and what its items do belongs to the caller.
//
// Owns the native icon and menu. Threads: create it (and destroy it) on any thread once the
// desktop toolkit is initialised; show, remove and refresh_menu may be called from any thread,
// also at once: they hand their work to the desktop's event loop and never block on it. The menu
// builder runs there, once per refresh (refreshes that pile up are built once); an item's action
// runs there too, so it must only hand its work on. notify blocks its caller until the desktop's
// notification service has answered. One internal leaf lock serialises notifications.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vistrel::platform {

struct TrayMenuItem {
    std::string label;
    bool separator = false;        // a line between groups; every other field is ignored
    bool enabled = true;           // false: shown grey, not clickable
    bool is_default = false;       // what a click on the icon itself runs
    std::optional<bool> checked;   // set: a check item with this state
    std::function<void()> action;  // empty: the item does nothing
};

using TrayMenuBuilder = std::function<std::vector<TrayMenuItem>()>;

struct TrayIconOptions {
    std::string name;       // identifies the icon towards the desktop
    std::string tooltip;
    std::string image;      // the icon file's bytes (ICO or PNG)
    TrayMenuBuilder menu;   // called for the first showing and for every refresh
};

class TrayIcon {
public:
    virtual ~TrayIcon() = default;

    // Makes the icon visible with a freshly built menu.
    virtual void show() = 0;
    virtual void remove() = 0;
    // Rebuilds the menu from the builder (labels and states as they are now).
    virtual void refresh_menu() = 0;
    // A balloon. Throws std::runtime_error when the desktop cannot show one.
    virtual void notify(const std::string& message, const std::string& title) = 0;
    // The system's attention sound.
    virtual void beep() = 0;
};

using TrayIconFactory = std::function<std::unique_ptr<TrayIcon>(TrayIconOptions)>;

// The desktop's tray (Linux: an AppIndicator with libnotify balloons; Windows: a Shell_NotifyIcon
// icon whose event loop is a thread of its own). Throws std::runtime_error when the image cannot
// be decoded or the toolkit has no display.
std::unique_ptr<TrayIcon> create_tray_icon(TrayIconOptions options);

}  // namespace vistrel::platform
