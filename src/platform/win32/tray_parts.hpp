// The pieces of the Windows tray that stand on their own: the icon image decoded from the icon
// file's bytes, the popup menu with the actions behind its command ids, and the names by which
// the tray's window is known. Used by win32/tray_icon.cpp.
//
// A TrayMenu is built, tracked, run and destroyed on the tray's own thread only; it takes no
// lock. The functions are pure and may run on any thread.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tray_icon.hpp"

namespace vistrel::platform::win32 {

// The tray's hidden window: its class, and the message the shell sends for the icon's mouse events.
inline constexpr const wchar_t* TRAY_WINDOW_CLASS = L"VistrelTrayIcon";
inline constexpr UINT TRAY_CALLBACK_MESSAGE = WM_APP + 1;
inline constexpr UINT TRAY_ICON_ID = 1;

// Owns one icon handle; destroys it once.
struct IconDeleter {
    void operator()(HICON icon) const { DestroyIcon(icon); }
};
using UniqueIcon = std::unique_ptr<std::remove_pointer_t<HICON>, IconDeleter>;

// An icon of about `size` pixels from the bytes of an ICO file (the entry nearest that size) or
// of a PNG image. std::runtime_error when the bytes are no such image.
UniqueIcon icon_from_image(std::string_view image, int size);

// A label as a menu shows it: "&" doubled, so that no letter of a status or a device name turns
// into a keyboard mnemonic.
std::wstring menu_label(const std::string& label);

// Copies `text` into a fixed field of a shell structure, cut to fit with its terminating null and
// never between the halves of a surrogate pair.
void copy_field(const std::wstring& text, wchar_t* field, std::size_t field_size);

// One built popup menu. Command ids are FIRST_COMMAND + the item's index.
class TrayMenu {
public:
    static constexpr UINT FIRST_COMMAND = 1;

    // OsError when the menu cannot be created.
    explicit TrayMenu(const std::vector<TrayMenuItem>& items);
    ~TrayMenu();
    TrayMenu(const TrayMenu&) = delete;
    TrayMenu& operator=(const TrayMenu&) = delete;

    HMENU handle() const { return _menu; }
    // Runs the action of the item with this id when it exists, is enabled and has one. True when
    // an action ran. A failure inside the action stays there: it only hands its work on.
    bool run(UINT command) const;
    // The default item, as a click on the icon asks for it.
    bool run_default() const;

private:
    struct Entry {
        bool enabled = false;
        std::function<void()> action;
    };

    HMENU _menu = nullptr;
    std::vector<Entry> _entries;  // by command id - FIRST_COMMAND
    std::optional<UINT> _default;
};

}  // namespace vistrel::platform::win32
