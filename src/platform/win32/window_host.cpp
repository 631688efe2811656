// Win32 window + WebView2 window host. Everything that touches the window or the web view runs on
// the thread that created the host (the main thread), which run()s its message loop; other
// threads queue their operations and wake the loop with a posted message. Owns the window, the
// web view's objects and (through PageCallChannel) the page-call threads. One lock, _queue_lock:
// a leaf, held only to queue or take operations, never while one runs.
//
// The web view comes from the WebView2 runtime through WebView2Loader.dll beside the program (both
// the loader and the interfaces are the WebView2 SDK's). run() starts it: a missing loader, a
// missing runtime or a web view that cannot be created destroys the window and makes run() throw
// with the cause. A browser process that exits is replaced: a new environment, controller and web
// view on the same window, which load the page again (its hub connection and status come back with
// it); a replacement that fails, or one exit after another without a page loaded between them,
// is fatal. A hung page is loaded again. The web view is the page's only: no browser keys, zoom,
// external drops, new windows, or navigation outside the trusted origin.

#include <windows.h>

#include <wrl/client.h>

#include <WebView2.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "platform/system.hpp"
#include "platform/win32/attention.hpp"
#include "platform/win32/wide_text.hpp"
#include "platform/win32/window_host_bridge.hpp"
#include "platform/window_host.hpp"

namespace vistrel::platform {
namespace {

using Microsoft::WRL::ComPtr;
using win32::to_utf8;
using win32::to_wide;

constexpr const wchar_t* WINDOW_CLASS = WINDOW_CLASS_NAME;  // shared with the installer
constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";
// The loader's entry points, loaded by name so that a missing loader is the program's own failure.
using CreateEnvironmentFunction = decltype(&::CreateCoreWebView2EnvironmentWithOptions);
using AvailableVersionFunction = decltype(&::GetAvailableCoreWebView2BrowserVersionString);
constexpr const char* CREATE_ENVIRONMENT_ENTRY = "CreateCoreWebView2EnvironmentWithOptions";
constexpr const char* AVAILABLE_VERSION_ENTRY = "GetAvailableCoreWebView2BrowserVersionString";
constexpr UINT WM_RUN_QUEUED = WM_APP + 1;
// Browser exits in a row, with no page loaded between them, before the web view is given up.
constexpr int MAX_BROWSER_RESTARTS = 3;

std::string hresult_text(HRESULT result) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    return code;
}

// A string the runtime allocated for us.
std::string take_co_string(LPWSTR text) {
    if (!text) return {};
    std::string utf8 = to_utf8(text);
    CoTaskMemFree(text);
    return utf8;
}

// One COM object around a callable: the completion and event handlers the runtime calls.
template <class Interface, const GUID& IID_SELF, class... Args>
class Handler final : public Interface {
public:
    explicit Handler(std::function<HRESULT(Args...)> body) : _body(std::move(body)) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualGUID(iid, IID_SELF) || IsEqualGUID(iid, IID_IUnknown)) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++_references; }
    ULONG STDMETHODCALLTYPE Release() override {
        const ULONG left = --_references;
        if (left == 0) delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return _body(args...); }

    // The caller's reference comes with it.
    static ComPtr<Interface> make(std::function<HRESULT(Args...)> body) {
        ComPtr<Interface> handler;
        handler.Attach(new Handler(std::move(body)));
        return handler;
    }

private:
    std::function<HRESULT(Args...)> _body;
    std::atomic<ULONG> _references{1};
};

using EnvironmentCompleted = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                     IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                     ICoreWebView2Environment*>;
using ControllerCompleted = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                    IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                    ICoreWebView2Controller*>;
using MessageReceived = Handler<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler,
                                ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using NavigationCompleted = Handler<ICoreWebView2NavigationCompletedEventHandler,
                                    IID_ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                                    ICoreWebView2NavigationCompletedEventArgs*>;
using NavigationStarting = Handler<ICoreWebView2NavigationStartingEventHandler,
                                   IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                                   ICoreWebView2NavigationStartingEventArgs*>;
using NewWindowRequested = Handler<ICoreWebView2NewWindowRequestedEventHandler,
                                   IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                   ICoreWebView2NewWindowRequestedEventArgs*>;
using ProcessFailed = Handler<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                              ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;

// The loader beside the program, loaded once and kept for the process's life (the runtime's
// objects come from it).
HMODULE loader_module(std::string& failure) {
    static HMODULE module = nullptr;
    static std::string why;
    static std::once_flag once;
    std::call_once(once, [] {
        const std::filesystem::path path = executable_dir() / LOADER_DLL;
        module = LoadLibraryW(path.wstring().c_str());
        if (!module)
            why = "Unable to load " + to_utf8(path.wstring()) + " (error " + std::to_string(GetLastError()) +
                  "): the program's WebView2 loader is missing or damaged; the program must be reinstalled";
    });
    failure = why;
    return module;
}

template <class Function>
Function loader_entry(const char* name, std::string& failure) {
    HMODULE module = loader_module(failure);
    if (!module) return nullptr;
    auto entry = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    if (!entry) failure = std::string("WebView2Loader.dll has no entry ") + name;
    return entry;
}

// The loader's answer when no WebView2 Runtime is installed.
const HRESULT RUNTIME_NOT_FOUND = HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);

std::string runtime_missing_cause(HRESULT result) {
    return "The Microsoft Edge WebView2 Runtime is not installed (" + hresult_text(result) + ")";
}

COLORREF parse_colour(const std::string& text) {
    unsigned int red = 0, green = 0, blue = 0;
    if (text.size() == 7 && std::sscanf(text.c_str(), "#%2x%2x%2x", &red, &green, &blue) == 3) return RGB(red, green, blue);
    return RGB(0, 0, 0);
}

class Win32WindowHost final : public WindowHost {
public:
    Win32WindowHost(const WindowOptions& options, std::vector<std::string> methods, BridgeDispatcher dispatcher)
        : _options(options),
          _methods(std::move(methods)),
          _background(parse_colour(options.background)),
          _channel(options.trusted_origin, std::move(dispatcher),
                   [this](const std::string& answer) { _post_answer(answer); }) {
        _create_window();
    }

    ~Win32WindowHost() override {
        // A window still there goes without its closed event: its handler's objects may be gone.
        on_closed = nullptr;
        if (_window && !_gone.load()) DestroyWindow(_window);
        _release_web_view();
        if (_brush) DeleteObject(_brush);
    }

    bool end_page_calls(std::chrono::milliseconds grace) override { return _channel.end_calls(grace); }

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
    void toggle_fullscreen() override { _on_window_thread([this] { _toggle_fullscreen(); }); }
    void destroy() override { _on_window_thread([this] { DestroyWindow(_window); }); }
    void request_close() override { _on_window_thread([this] { SendMessageW(_window, WM_CLOSE, 0, 0); }); }
    void set_urgent(bool urgent) override {
        _on_window_thread([this, urgent] {
            // Asking flashes the process's first visible top-level window, whichever it is.
            if (urgent) {
                win32::flash_first_visible_window();
                return;
            }
            FLASHWINFO flash{};
            flash.cbSize = sizeof flash;
            flash.hwnd = _window;
            flash.dwFlags = FLASHW_STOP;
            FlashWindowEx(&flash);
        });
    }
    bool is_visible() const override { return !_gone.load() && IsWindowVisible(_window); }

    void run() override {
        // The web view's objects live in a single-threaded apartment on this thread.
        const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (!_gone.load()) _start_web_view();
        MSG message;
        while (!_gone.load()) {
            const BOOL got = GetMessageW(&message, nullptr, 0, 0);
            if (got <= 0) {
                // Nobody of ours posts WM_QUIT: either way the loop cannot go on with the window.
                _fail(got == 0 ? std::string("The window's message loop was told to quit")
                               : "The window's message loop failed (error " + std::to_string(GetLastError()) + ")");
                break;
            }
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        _release_web_view();
        if (SUCCEEDED(com)) CoUninitialize();
        if (!_failure.empty()) throw WindowLoopError(_failure_kind, _failure);
    }

private:
    void _create_window() {
        HINSTANCE instance = GetModuleHandleW(nullptr);
        _brush = CreateSolidBrush(_background);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = &Win32WindowHost::_window_procedure;
        window_class.hInstance = instance;
        window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        // No class brush: a later host would paint with the brush of one that is gone (WM_ERASEBKGND).
        window_class.lpszClassName = WINDOW_CLASS;
        // The program's icon resource, when the executable has one.
        window_class.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
        RegisterClassExW(&window_class);  // already registered by an earlier host: fine
        // Sizes are in pixels at 96 dots per inch; a program that is DPI-aware (its manifest)
        // scales them to the screen.
        _window = CreateWindowExW(0, WINDOW_CLASS, to_wide(_options.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                  CW_USEDEFAULT, _scaled(_options.width, GetDpiForSystem()),
                                  _scaled(_options.height, GetDpiForSystem()), nullptr, nullptr, instance, this);
        if (!_window) throw win32::last_error("Unable to create the window");
        if (_options.start_hidden) return;
        ShowWindow(_window, SW_SHOWNORMAL);
        UpdateWindow(_window);
    }

    static int _scaled(int pixels, UINT dpi) { return MulDiv(pixels, dpi == 0 ? 96 : static_cast<int>(dpi), 96); }

    // Runs `action` on the window's thread, after the handler that is running there now.
    void _on_window_thread(std::function<void()> action) {
        std::lock_guard guard(_queue_lock);
        if (_gone.load()) throw std::runtime_error("The window is gone");
        _queue.push_back(std::move(action));
        if (!PostMessageW(_window, WM_RUN_QUEUED, 0, 0)) {
            _queue.pop_back();
            throw win32::last_error("Unable to reach the window");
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

    void _post_answer(const std::string& answer) {
        _on_window_thread([this, answer = to_wide(answer)] {
            if (_webview) _webview->PostWebMessageAsJson(answer.c_str());
        });
    }

    // Fails the event loop: the window goes without the closed event, run() throws `cause`.
    void _fail(const std::string& cause, WebViewFailure kind = WebViewFailure::other) {
        if (_failure.empty()) {
            _failure = cause;
            _failure_kind = kind;
        }
        if (!_gone.load()) DestroyWindow(_window);
    }

    void _start_web_view() {
        std::string failure;
        auto create = loader_entry<CreateEnvironmentFunction>(CREATE_ENVIRONMENT_ENTRY, failure);
        if (!create) return _fail(failure, WebViewFailure::loader_missing);
        // Made here, so that a folder the runtime could not use shows before the runtime starts.
        const std::filesystem::path user_data_folder = app_data_dir() / "WebView2";
        try {
            create_folder(user_data_folder);
        } catch (const std::system_error& error) {
            return _fail(error.what());
        }
        const std::wstring user_data = user_data_folder.wstring();
        auto completed = EnvironmentCompleted::make([this](HRESULT result, ICoreWebView2Environment* environment) {
            if (_gone.load()) return S_OK;
            if (result == RUNTIME_NOT_FOUND)
                _fail(runtime_missing_cause(result), WebViewFailure::runtime_missing);
            else if (FAILED(result) || !environment)
                _fail("Unable to start the WebView2 runtime (" + hresult_text(result) + ")");
            else
                _create_controller(environment);
            return S_OK;
        });
        const HRESULT started = create(nullptr, user_data.c_str(), nullptr, completed.Get());
        if (started == RUNTIME_NOT_FOUND)
            _fail(runtime_missing_cause(started), WebViewFailure::runtime_missing);
        else if (FAILED(started))
            _fail("The WebView2 runtime cannot start (" + hresult_text(started) + ")");
    }

    void _create_controller(ICoreWebView2Environment* environment) {
        _environment = environment;  // kept while the view is made and lives
        auto completed = ControllerCompleted::make([this](HRESULT result, ICoreWebView2Controller* controller) {
            if (_gone.load()) {
                if (controller) controller->Close();
                return S_OK;
            }
            if (FAILED(result) || !controller)
                _fail("Unable to create the web view (" + hresult_text(result) + ")");
            else
                _attach(controller);
            return S_OK;
        });
        const HRESULT started = environment->CreateCoreWebView2Controller(_window, completed.Get());
        if (FAILED(started)) _fail("Unable to create the web view (" + hresult_text(started) + ")");
    }

    void _attach(ICoreWebView2Controller* controller) {
        _controller = controller;
        ComPtr<ICoreWebView2Controller2> coloured;
        if (SUCCEEDED(controller->QueryInterface(IID_ICoreWebView2Controller2, reinterpret_cast<void**>(coloured.GetAddressOf()))))
            coloured->put_DefaultBackgroundColor(
                COREWEBVIEW2_COLOR{255, GetRValue(_background), GetGValue(_background), GetBValue(_background)});
        if (FAILED(controller->get_CoreWebView2(_webview.GetAddressOf())) || !_webview)
            return _fail("The web view has no page view");
        _configure();
        _keep_drops_out();
        _resize();
        _controller->put_IsVisible(TRUE);
        _webview->Navigate(to_wide(_options.url).c_str());
    }

    // Each setting of a newer interface only where the runtime has it.
    template <class Settings>
    static ComPtr<Settings> _newer(ICoreWebView2Settings* settings, REFIID iid) {
        ComPtr<Settings> newer;
        if (FAILED(settings->QueryInterface(iid, reinterpret_cast<void**>(newer.GetAddressOf())))) newer.Reset();
        return newer;
    }

    void _apply_settings() {
        ComPtr<ICoreWebView2Settings> settings;
        if (FAILED(_webview->get_Settings(settings.GetAddressOf())) || !settings) return;
        settings->put_AreDevToolsEnabled(FALSE);
        settings->put_AreDefaultContextMenusEnabled(FALSE);
        settings->put_IsStatusBarEnabled(FALSE);
        settings->put_AreHostObjectsAllowed(FALSE);
        settings->put_IsWebMessageEnabled(TRUE);
        settings->put_IsZoomControlEnabled(FALSE);
        // F5, Ctrl+R, Ctrl+P, Ctrl+F, F12, Ctrl+Plus and the browser's back and forward keys.
        if (auto keys = _newer<ICoreWebView2Settings3>(settings.Get(), IID_ICoreWebView2Settings3))
            keys->put_AreBrowserAcceleratorKeysEnabled(FALSE);
        if (auto forms = _newer<ICoreWebView2Settings4>(settings.Get(), IID_ICoreWebView2Settings4)) {
            forms->put_IsPasswordAutosaveEnabled(FALSE);
            forms->put_IsGeneralAutofillEnabled(FALSE);
        }
        if (auto pinch = _newer<ICoreWebView2Settings5>(settings.Get(), IID_ICoreWebView2Settings5))
            pinch->put_IsPinchZoomEnabled(FALSE);
        if (auto swipe = _newer<ICoreWebView2Settings6>(settings.Get(), IID_ICoreWebView2Settings6))
            swipe->put_IsSwipeNavigationEnabled(FALSE);
    }

    // A file dropped from outside would be opened in place of the page.
    void _keep_drops_out() {
        ComPtr<ICoreWebView2Controller4> droppable;
        if (SUCCEEDED(_controller->QueryInterface(IID_ICoreWebView2Controller4,
                                                  reinterpret_cast<void**>(droppable.GetAddressOf()))))
            droppable->put_AllowExternalDrop(FALSE);
    }

    bool _is_trusted(const std::string& address) const {
        return !_options.trusted_origin.empty() && address.starts_with(_options.trusted_origin);
    }

    void _configure() {
        _apply_settings();
        const std::string shim = bridge_shim_script(_methods, win32::WEBVIEW2_POST_EXPRESSION, win32::WEBVIEW2_LISTEN_EXPRESSION);
        _webview->AddScriptToExecuteOnDocumentCreated(to_wide(shim).c_str(), nullptr);
        EventRegistrationToken token{};
        _webview->add_WebMessageReceived(
            MessageReceived::make([this](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
                _on_message(args);
                return S_OK;
            }).Get(),
            &token);
        _webview->add_NavigationStarting(
            NavigationStarting::make([this](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) {
                LPWSTR address = nullptr;
                if (FAILED(args->get_Uri(&address))) address = nullptr;
                if (!_is_trusted(take_co_string(address))) args->put_Cancel(TRUE);
                return S_OK;
            }).Get(),
            &token);
        // Handled without a window of ours: nothing opens.
        _webview->add_NewWindowRequested(
            NewWindowRequested::make([](ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs* args) {
                args->put_Handled(TRUE);
                return S_OK;
            }).Get(),
            &token);
        _webview->add_NavigationCompleted(
            NavigationCompleted::make([this](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) {
                // A page still hung after its new load is reported again and loaded again.
                _reloading_hung_page = false;
                // A cancelled navigation (one that would leave the page) loaded nothing.
                BOOL success = FALSE;
                if (FAILED(args->get_IsSuccess(&success)) || !success) return S_OK;
                _browser_restarts = 0;
                if (!_gone.load() && on_loaded) on_loaded();
                return S_OK;
            }).Get(),
            &token);
        _webview->add_ProcessFailed(
            ProcessFailed::make([this](ICoreWebView2* webview, ICoreWebView2ProcessFailedEventArgs* args) {
                _on_process_failed(webview, args);
                return S_OK;
            }).Get(),
            &token);
    }

    void _on_message(ICoreWebView2WebMessageReceivedEventArgs* args) {
        LPWSTR source = nullptr;
        LPWSTR text = nullptr;
        if (FAILED(args->get_Source(&source))) source = nullptr;
        // A message that is not a string is no request of the shim.
        if (FAILED(args->TryGetWebMessageAsString(&text))) text = nullptr;
        const std::string page = take_co_string(source);
        const std::string message = take_co_string(text);
        try {
            _channel.receive(page, message);
        } catch (const std::system_error&) {
            // No thread for the call: the page's promise stays open, the window goes on.
        }
    }

    // The runtime closes a web view whose browser process exited; the page comes back in a new
    // one. A page process that died is started again by a reload; a hung one is replaced by
    // loading the page anew (the runtime repeats the report every few seconds while it hangs).
    void _on_process_failed(ICoreWebView2* webview, ICoreWebView2ProcessFailedEventArgs* args) {
        if (!_webview || _gone.load()) return;
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;
        if (FAILED(args->get_ProcessFailedKind(&kind))) return;
        switch (kind) {
            case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
                _replace_web_view();
                break;
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
                webview->Reload();
                break;
            case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
                if (_reloading_hung_page) break;
                _reloading_hung_page = true;
                log::warning("The page stopped responding; it is loaded again");
                webview->Navigate(to_wide(_options.url).c_str());
                break;
            default:
                break;  // the runtime restarts its helper processes itself
        }
    }

    void _replace_web_view() {
        if (++_browser_restarts > MAX_BROWSER_RESTARTS)
            return _fail("The WebView2 browser process keeps exiting (" + std::to_string(MAX_BROWSER_RESTARTS) +
                         " times in a row without a page load)");
        log::warning("The WebView2 browser process exited; the web view is made again");
        _release_web_view();
        _reloading_hung_page = false;
        _start_web_view();
    }

    void _resize() {
        if (!_controller) return;
        RECT bounds{};
        GetClientRect(_window, &bounds);
        _controller->put_Bounds(bounds);
    }

    void _toggle_fullscreen() {
        if (!_fullscreen) {
            _saved_placement.length = sizeof _saved_placement;
            GetWindowPlacement(_window, &_saved_placement);
            MONITORINFO monitor{};
            monitor.cbSize = sizeof monitor;
            GetMonitorInfoW(MonitorFromWindow(_window, MONITOR_DEFAULTTONEAREST), &monitor);
            SetWindowLongPtrW(_window, GWL_STYLE, WS_POPUP | WS_VISIBLE);
            const RECT& area = monitor.rcMonitor;
            SetWindowPos(_window, HWND_TOP, area.left, area.top, area.right - area.left, area.bottom - area.top,
                         SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
        } else {
            SetWindowLongPtrW(_window, GWL_STYLE, WS_OVERLAPPEDWINDOW | WS_VISIBLE);
            SetWindowPlacement(_window, &_saved_placement);
            SetWindowPos(_window, nullptr, 0, 0, 0, 0,
                         SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
        }
        _fullscreen = !_fullscreen;
    }

    void _release_web_view() {
        if (_controller) _controller->Close();
        _webview.Reset();
        _controller.Reset();
        _environment.Reset();
    }

    void _on_destroyed() {
        {
            std::lock_guard guard(_queue_lock);
            _gone.store(true);
            _queue.clear();
        }
        _release_web_view();
        if (_failure.empty() && on_closed) on_closed();
        // Wakes the loop, which ends on _gone. No WM_QUIT: it would close the next message box
        // of this thread (the failure notice) at once.
        PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
    }

    LRESULT _handle(UINT message, WPARAM wparam, LPARAM lparam) {
        switch (message) {
            case WM_RUN_QUEUED:
                _run_queued();
                return 0;
            case WM_SIZE:
                _resize();
                return 0;
            case WM_SETFOCUS:
                if (_controller) _controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
                return 0;
            case WM_ERASEBKGND: {
                RECT area{};
                GetClientRect(_window, &area);
                FillRect(reinterpret_cast<HDC>(wparam), &area, _brush);
                return 1;
            }
            case WM_GETMINMAXINFO: {
                auto* limits = reinterpret_cast<MINMAXINFO*>(lparam);
                const UINT dpi = GetDpiForWindow(_window);
                limits->ptMinTrackSize = POINT{_scaled(_options.min_width, dpi), _scaled(_options.min_height, dpi)};
                return 0;
            }
            case WM_DPICHANGED: {
                const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
                SetWindowPos(_window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                             suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            case WM_CLOSE:
                if (!on_closing || on_closing()) DestroyWindow(_window);
                return 0;
            case WM_ENDSESSION:
                // The session ends (logout, shutdown): a real exit, as from the tray menu. Windows
                // ends the process once this returns, so the window goes (and with it the stop
                // sequence, through the closed handler) here rather than from the queue.
                if (!wparam) return 0;
                if (on_termination_request) on_termination_request();
                if (!_gone.load()) DestroyWindow(_window);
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
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
            auto* host = static_cast<Win32WindowHost*>(create->lpCreateParams);
            host->_window = window;
            SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
        }
        auto* host = reinterpret_cast<Win32WindowHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (!host) return DefWindowProcW(window, message, wparam, lparam);
        return host->_handle(message, wparam, lparam);
    }

    const WindowOptions _options;
    const std::vector<std::string> _methods;
    const COLORREF _background;
    HBRUSH _brush = nullptr;
    HWND _window = nullptr;  // set at creation; used from any thread only for posting and visibility
    ComPtr<ICoreWebView2Environment> _environment;  // window thread only
    ComPtr<ICoreWebView2Controller> _controller;    // window thread only
    ComPtr<ICoreWebView2> _webview;                 // window thread only
    bool _fullscreen = false;                       // window thread only
    int _browser_restarts = 0;                      // window thread only; since the last page load
    bool _reloading_hung_page = false;              // window thread only
    WINDOWPLACEMENT _saved_placement{};             // window thread only
    std::string _failure;                           // window thread only; read by run() after the loop
    WebViewFailure _failure_kind = WebViewFailure::other;  // with _failure
    std::atomic<bool> _gone{false};
    std::mutex _queue_lock;  // guards _queue and the change of _gone; a leaf
    std::deque<std::function<void()>> _queue;
    win32::PageCallChannel _channel;  // last: its destructor joins calls that post to the members above
};

}  // namespace

std::unique_ptr<WindowHost> create_window_host(const WindowOptions& options, std::vector<std::string> methods,
                                               BridgeDispatcher dispatcher) {
    return std::make_unique<Win32WindowHost>(options, std::move(methods), std::move(dispatcher));
}

std::optional<WindowLoopError> web_view_unavailable() {
    std::string failure;
    auto available = loader_entry<AvailableVersionFunction>(AVAILABLE_VERSION_ENTRY, failure);
    if (!available) return WindowLoopError(WebViewFailure::loader_missing, failure);
    LPWSTR version = nullptr;
    const HRESULT result = available(nullptr, &version);
    const bool found = SUCCEEDED(result) && version && *version;
    if (version) CoTaskMemFree(version);
    if (!found) return WindowLoopError(WebViewFailure::runtime_missing, runtime_missing_cause(result));
    return std::nullopt;
}

std::string web_runtime_version() {
    std::string failure;
    auto available = loader_entry<AvailableVersionFunction>(AVAILABLE_VERSION_ENTRY, failure);
    if (!available) return "WebView2 unavailable (" + failure + ")";
    LPWSTR version = nullptr;
    const HRESULT result = available(nullptr, &version);
    if (FAILED(result) || !version) return "WebView2 unavailable (" + hresult_text(result) + ")";
    return "WebView2 " + take_co_string(version);
}

void show_failure_notice(const std::string& title, const std::string& text) {
    MessageBoxW(nullptr, to_wide(text).c_str(), to_wide(title).c_str(), MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace vistrel::platform
