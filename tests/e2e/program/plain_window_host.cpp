#include "plain_window_host.hpp"

#include <windows.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "platform/win32/wide_text.hpp"

namespace vistrel::testing {
namespace {

constexpr const wchar_t* WINDOW_CLASS = L"VistrelTestPlainWindow";
constexpr UINT WM_RUN_QUEUED = WM_APP + 1;
constexpr UINT WM_LOOP_STARTED = WM_APP + 2;

std::runtime_error last_error(const std::string& what) {
    return std::runtime_error(what + " (error " + std::to_string(GetLastError()) + ")");
}

class PlainWindowHost final : public platform::WindowHost {
public:
    explicit PlainWindowHost(const platform::WindowOptions& options) {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &PlainWindowHost::_window_procedure;
        window_class.hInstance = instance;
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        window_class.lpszClassName = WINDOW_CLASS;
        RegisterClassExW(&window_class);  // already registered by an earlier host: fine
        // Top-level, not message-only: the end of the session is sent to top-level windows alone.
        _window = CreateWindowExW(0, WINDOW_CLASS, platform::win32::to_wide(options.title).c_str(),
                                  WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, options.width, options.height,
                                  nullptr, nullptr, instance, this);
        if (!_window) throw last_error("Unable to create the window");
        ShowWindow(_window, SW_SHOWNORMAL);
    }

    ~PlainWindowHost() override {
        on_closed = nullptr;
        if (!_gone.load()) DestroyWindow(_window);
    }

    void show() override {
        _on_window_thread([this] {
            ShowWindow(_window, SW_SHOW);
            SetForegroundWindow(_window);
        });
    }
    void hide() override { _on_window_thread([this] { ShowWindow(_window, SW_HIDE); }); }
    void restore() override {
        _on_window_thread([this] {
            if (IsIconic(_window)) ShowWindow(_window, SW_RESTORE);
        });
    }
    // No page to fill the screen with: the window is maximised and back.
    void toggle_fullscreen() override {
        _on_window_thread([this] { ShowWindow(_window, IsZoomed(_window) ? SW_RESTORE : SW_MAXIMIZE); });
    }
    void destroy() override { _on_window_thread([this] { DestroyWindow(_window); }); }
    void request_close() override { _on_window_thread([this] { SendMessageW(_window, WM_CLOSE, 0, 0); }); }
    void set_urgent(bool urgent) override {
        _on_window_thread([this, urgent] {
            FLASHWINFO flash{};
            flash.cbSize = sizeof flash;
            flash.hwnd = _window;
            flash.dwFlags = urgent ? DWORD(FLASHW_TRAY | FLASHW_TIMERNOFG) : DWORD(FLASHW_STOP);
            FlashWindowEx(&flash);
        });
    }
    bool is_visible() const override { return !_gone.load() && IsWindowVisible(_window); }

    void run() override {
        PostMessageW(_window, WM_LOOP_STARTED, 0, 0);
        MSG message;
        while (!_gone.load()) {
            const BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got == 0) throw std::runtime_error("The window's message loop was told to quit");
            if (got < 0) throw last_error("The window's message loop failed");
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
    }

private:
    void _on_window_thread(std::function<void()> action) {
        std::lock_guard guard(_queue_lock);
        if (_gone.load()) throw std::runtime_error("The window is gone");
        _queue.push_back(std::move(action));
        if (!PostMessageW(_window, WM_RUN_QUEUED, 0, 0)) {
            _queue.pop_back();
            throw last_error("Unable to reach the window");
        }
    }

    void _run_queued() {
        std::deque<std::function<void()>> actions;
        {
            std::lock_guard guard(_queue_lock);
            actions.swap(_queue);
        }
        for (auto& action : actions)
            if (!_gone.load()) action();
    }

    void _on_destroyed() {
        {
            std::lock_guard guard(_queue_lock);
            _gone.store(true);
            _queue.clear();
        }
        if (on_closed) on_closed();
        // Wakes the loop, which ends on _gone.
        PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
    }

    // The system ends the process once this message has been answered: the closed handler (the
    // components' stop) runs before, instead of from the queue the request left.
    void _end_session() {
        if (on_termination_request) on_termination_request();
        if (!_gone.load()) DestroyWindow(_window);
    }

    LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_RUN_QUEUED:
                _run_queued();
                return 0;
            case WM_LOOP_STARTED:
                if (on_loaded) on_loaded();
                return 0;
            case WM_CLOSE:
                if (!on_closing || on_closing()) DestroyWindow(_window);
                return 0;
            case WM_ENDSESSION:
                if (wparam) _end_session();
                return 0;
            case WM_DESTROY:
                _on_destroyed();
                return 0;
            default:
                return DefWindowProcW(_window, message, wparam, lparam);
        }
    }

    static LRESULT CALLBACK _window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        if (message == WM_NCCREATE) {
            auto* host = static_cast<PlainWindowHost*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
            host->_window = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
        }
        auto* host = reinterpret_cast<PlainWindowHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!host) return DefWindowProcW(window, message, wparam, lparam);
        return host->_handle(message, wparam, lparam);
    }

    HWND _window = nullptr;  // set at creation; used from any thread only for posting and visibility
    std::atomic<bool> _gone{false};
    std::mutex _queue_lock;  // guards _queue and the change of _gone; a leaf
    std::deque<std::function<void()>> _queue;
};

}  // namespace

std::unique_ptr<platform::WindowHost> create_plain_window_host(const platform::WindowOptions& options,
                                                               std::vector<std::string> methods,
                                                               platform::BridgeDispatcher dispatcher) {
    (void)methods;
    (void)dispatcher;
    return std::make_unique<PlainWindowHost>(options);
}

}  // namespace vistrel::testing
