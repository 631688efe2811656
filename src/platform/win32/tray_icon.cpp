// The tray on Windows: a Shell_NotifyIcon icon with a popup menu and balloons, served by a hidden
// window on a thread of its own ("VistrelTrayIcon"), which runs that window's message loop.
//
// Threads: the window, the icon, the menu, the builder and every item's action belong to the tray
// thread. show, remove and refresh_menu post a message to the window and return; notify sends one
// and waits (at most NOTIFY_WAIT_MS) for the shell's answer; beep plays on the caller's thread.
// The destructor posts the close and joins the thread, so no builder or action runs after it
// (destroyed by one of its own actions, it lets the thread end by itself). Locks: `_notify_lock` (a leaf) serialises balloons; nothing else is shared but
// atomics and the window handle, fixed before the constructor returns.
//
// The window is a hidden top-level window rather than a message-only one: only top-level windows
// hear the shell's broadcast "TaskbarCreated", after which the icon must be added again.

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "core/thread.hpp"
#include "platform/tray_icon.hpp"
#include "platform/win32/attention.hpp"
#include "platform/win32/tray_parts.hpp"
#include "platform/win32/wide_text.hpp"

namespace vistrel::platform {
namespace {

using win32::TRAY_CALLBACK_MESSAGE;
using win32::TRAY_ICON_ID;
using win32::TrayMenu;

constexpr UINT APPLY_VISIBILITY = WM_APP + 2;
constexpr UINT REBUILD_MENU = WM_APP + 3;
constexpr UINT SHOW_BALLOON = WM_APP + 4;  // lParam: the Balloon; answers TRUE when shown
constexpr UINT CLOSE_TRAY = WM_APP + 5;
constexpr UINT NOTIFY_WAIT_MS = 5000;
constexpr UINT_PTR ADD_RETRY_TIMER = 1;
constexpr UINT ADD_RETRY_MS = 2000;

struct Balloon {
    std::wstring title;
    std::wstring text;
};

// The tray thread's state. The window handle is set before any other thread sees it; the atomics
// may be set from any thread; everything else is the tray thread's alone.
struct TrayState {
    std::wstring name;
    std::wstring tooltip;
    win32::UniqueIcon icon;
    TrayMenuBuilder builder;

    HWND window = nullptr;
    std::atomic<bool> wanted_visible{false};
    std::atomic<bool> rebuild_queued{false};

    UINT taskbar_created = 0;
    bool added = false;
    std::unique_ptr<TrayMenu> menu;
    bool tracking = false;         // the popup menu is open: its HMENU must stay
    bool rebuild_deferred = false;  // a rebuild asked for while it was open
};

NOTIFYICONDATAW icon_data(const TrayState& state, UINT flags) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = state.window;
    data.uID = TRAY_ICON_ID;
    data.uFlags = flags;
    return data;
}

void rebuild_menu(TrayState& state) {
    if (state.tracking) {
        state.rebuild_deferred = true;
        return;
    }
    try {
        state.menu = std::make_unique<TrayMenu>(state.builder());
    } catch (const std::runtime_error&) {
        // The menu stays as it was; the next refresh tries again.
    }
}

bool add_icon(TrayState& state) {
    NOTIFYICONDATAW data = icon_data(state, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    data.uCallbackMessage = TRAY_CALLBACK_MESSAGE;
    data.hIcon = state.icon.get();
    win32::copy_field(state.tooltip, data.szTip, std::size(data.szTip));
    return Shell_NotifyIconW(NIM_ADD, &data);
}

// Brings the icon to the visibility last asked for. An icon the shell refuses is tried again
// every ADD_RETRY_MS while it is wanted, and at once when a new taskbar announces itself: a
// shell that is still starting (at logon; Wine's) refuses the first icon though its tray exists.
void apply_visibility(TrayState& state) {
    const bool visible = state.wanted_visible.load();
    if (visible && !state.added) {
        if (!state.menu) rebuild_menu(state);
        state.added = add_icon(state);
        if (!state.added) SetTimer(state.window, ADD_RETRY_TIMER, ADD_RETRY_MS, nullptr);
    } else if (!visible && state.added) {
        NOTIFYICONDATAW data = icon_data(state, 0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        state.added = false;
    }
    if (state.added || !visible) KillTimer(state.window, ADD_RETRY_TIMER);
}

BOOL show_balloon(TrayState& state, const Balloon& balloon) {
    if (!state.added) return FALSE;
    NOTIFYICONDATAW data = icon_data(state, NIF_INFO);
    data.dwInfoFlags = NIIF_INFO;
    win32::copy_field(balloon.title, data.szInfoTitle, std::size(data.szInfoTitle));
    win32::copy_field(balloon.text, data.szInfo, std::size(data.szInfo));
    return Shell_NotifyIconW(NIM_MODIFY, &data);
}

// The right-click menu. The window must be in the foreground, or the menu would not close when
// the user clicks elsewhere; the posted null message lets it close at once.
void track_menu(TrayState& state) {
    if (!state.menu) return;
    POINT at{};
    GetCursorPos(&at);
    SetForegroundWindow(state.window);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    state.tracking = true;
    const auto command = static_cast<UINT>(TrackPopupMenuEx(state.menu->handle(),
                                                            align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD |
                                                                TPM_NONOTIFY,
                                                            at.x, at.y, state.window, nullptr));
    state.tracking = false;
    PostMessageW(state.window, WM_NULL, 0, 0);
    // Run from the menu it was chosen in, before a deferred rebuild replaces it.
    if (command != 0) state.menu->run(command);
    if (state.rebuild_deferred) {
        state.rebuild_deferred = false;
        rebuild_menu(state);
    }
}

void on_icon_event(TrayState& state, UINT event) {
    if (event == WM_LBUTTONUP) {
        if (state.menu) state.menu->run_default();
    } else if (event == WM_RBUTTONUP || event == WM_CONTEXTMENU) {
        track_menu(state);
    }
}

LRESULT handle_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* state = reinterpret_cast<TrayState*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (state == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    if (message == state->taskbar_created && message != 0) {
        state->added = false;  // the new taskbar knows no icon
        apply_visibility(*state);
        return 0;
    }
    switch (message) {
        case TRAY_CALLBACK_MESSAGE: on_icon_event(*state, LOWORD(lparam)); return 0;
        case APPLY_VISIBILITY: apply_visibility(*state); return 0;
        case WM_TIMER:
            if (wparam == ADD_RETRY_TIMER) apply_visibility(*state);
            return 0;
        case REBUILD_MENU:
            state->rebuild_queued.store(false);  // a refresh from now on queues another build
            rebuild_menu(*state);
            return 0;
        case SHOW_BALLOON:
            // A show posted just before this sent message has not been handled yet.
            apply_visibility(*state);
            return show_balloon(*state, *reinterpret_cast<const Balloon*>(lparam));
        case WM_COMMAND:
            if (HIWORD(wparam) == 0 && state->menu) state->menu->run(LOWORD(wparam));
            return 0;
        case CLOSE_TRAY:
            EndMenu();
            PostQuitMessage(0);
            return 0;
        case WM_CLOSE: return 0;  // the window lives as long as the tray
        default: return DefWindowProcW(window, message, wparam, lparam);
    }
}

// No error may cross the system's frames: one that escapes the builder or an action ends here.
LRESULT CALLBACK tray_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    try {
        return handle_message(window, message, wparam, lparam);
    } catch (...) {
        log::error_with_cause("Tray message %s failed", message);
        return 0;
    }
}

HWND create_tray_window(TrayState& state) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = tray_window_proc;
    window_class.hInstance = instance;
    window_class.lpszClassName = win32::TRAY_WINDOW_CLASS;
    // A second tray in the process finds the class registered already.
    if (!RegisterClassExW(&window_class) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        throw win32::last_error("Unable to register the tray window class");
    HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, win32::TRAY_WINDOW_CLASS, state.name.c_str(), WS_POPUP, 0, 0, 0, 0,
                                  nullptr, nullptr, instance, &state);
    if (window == nullptr) throw win32::last_error("Unable to create the tray window");
    state.window = window;
    state.taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
    // An elevated program would otherwise not hear the taskbar of the user's (lower) session.
    if (state.taskbar_created != 0)
        ChangeWindowMessageFilterEx(window, state.taskbar_created, MSGFLT_ALLOW, nullptr);
    return window;
}

// The tray thread's body: the window, its message loop, and the icon's removal at the end.
void run_tray(const std::shared_ptr<TrayState>& state, std::promise<HWND>& ready) {
    try {
        ready.set_value(create_tray_window(*state));
    } catch (...) {
        ready.set_exception(std::current_exception());
        return;
    }
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    if (state->added) {
        NOTIFYICONDATAW data = icon_data(*state, 0);
        Shell_NotifyIconW(NIM_DELETE, &data);
        state->added = false;
    }
    DestroyWindow(state->window);
    state->menu.reset();
}

class Win32TrayIcon final : public TrayIcon {
public:
    explicit Win32TrayIcon(TrayIconOptions options) : _state(std::make_shared<TrayState>()) {
        _state->name = win32::to_wide(options.name);
        _state->tooltip = win32::to_wide(options.tooltip);
        _state->icon = win32::icon_from_image(options.image, GetSystemMetrics(SM_CXSMICON));
        _state->builder = std::move(options.menu);
        std::promise<HWND> ready;
        auto created = ready.get_future();
        _thread = start_named_thread("VistrelTrayIcon", [state = _state, &ready] { run_tray(state, ready); });
        try {
            _window = created.get();
        } catch (...) {
            _thread.join();
            throw;
        }
    }

    ~Win32TrayIcon() override {
        // A full queue refuses the message; the quit then goes to the thread itself.
        if (!PostMessageW(_window, CLOSE_TRAY, 0, 0))
            PostThreadMessageW(GetWindowThreadProcessId(_window, nullptr), WM_QUIT, 0, 0);
        // Destroyed by one of its own actions: the thread ends on its own, holding the state.
        if (std::this_thread::get_id() == _thread.get_id())
            _thread.detach();
        else
            _thread.join();
    }

    void show() override { _set_visible(true); }
    void remove() override { _set_visible(false); }

    void refresh_menu() override {
        if (_state->rebuild_queued.exchange(true)) return;  // the queued build will see this change
        if (!PostMessageW(_window, REBUILD_MENU, 0, 0)) _state->rebuild_queued.store(false);
    }

    void notify(const std::string& message, const std::string& title) override {
        const Balloon balloon{win32::to_wide(title), win32::to_wide(message)};
        std::lock_guard guard(_notify_lock);
        DWORD_PTR shown = FALSE;
        if (!SendMessageTimeoutW(_window, SHOW_BALLOON, 0, reinterpret_cast<LPARAM>(&balloon),
                                 SMTO_NORMAL | SMTO_ABORTIFHUNG, NOTIFY_WAIT_MS, &shown) ||
            !shown) {
            throw std::runtime_error("Unable to show a notification");
        }
    }

    void beep() override { win32::exclamation_beep(); }

private:
    void _set_visible(bool visible) {
        _state->wanted_visible.store(visible);
        PostMessageW(_window, APPLY_VISIBILITY, 0, 0);
    }

    std::shared_ptr<TrayState> _state;
    HWND _window = nullptr;
    std::thread _thread;
    std::mutex _notify_lock;  // serialises balloons; a leaf
};

}  // namespace

std::unique_ptr<TrayIcon> create_tray_icon(TrayIconOptions options) {
    return std::make_unique<Win32TrayIcon>(std::move(options));
}

}  // namespace vistrel::platform
