// The part of the WebView2 COM interface that the window host uses, declared from the public
// WebView2 reference (interface IDs and the order of the methods are facts of the ABI). Only
// what the host calls or implements is declared by name; the methods before a used one stay as
// placeholder slots so that the used ones sit at their place in the table. Nothing here calls
// them: the runtime comes from WebView2Loader.dll, loaded at run time (window_host.cpp).
#pragma once

#include <windows.h>

#include <unknwn.h>

namespace vistrel::platform::webview2 {

struct EventRegistrationToken {
    __int64 value;
};

struct Color {
    BYTE a;
    BYTE r;
    BYTE g;
    BYTE b;
};

enum ProcessFailedKind : int {
    BROWSER_PROCESS_EXITED = 0,
    RENDER_PROCESS_EXITED = 1,
    RENDER_PROCESS_UNRESPONSIVE = 2,
};

enum MoveFocusReason : int {
    MOVE_FOCUS_PROGRAMMATIC = 0,
};

// A slot the host never calls; its signature does not matter, only its place.
#define VISTREL_WEBVIEW2_SLOT(name) virtual HRESULT STDMETHODCALLTYPE name() = 0

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

struct ICoreWebView2Settings : IUnknown {
    VISTREL_WEBVIEW2_SLOT(get_IsScriptEnabled);
    VISTREL_WEBVIEW2_SLOT(put_IsScriptEnabled);
    VISTREL_WEBVIEW2_SLOT(get_IsWebMessageEnabled);
    virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL enabled) = 0;
    VISTREL_WEBVIEW2_SLOT(get_AreDefaultScriptDialogsEnabled);
    VISTREL_WEBVIEW2_SLOT(put_AreDefaultScriptDialogsEnabled);
    VISTREL_WEBVIEW2_SLOT(get_IsStatusBarEnabled);
    virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
    VISTREL_WEBVIEW2_SLOT(get_AreDevToolsEnabled);
    virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
    VISTREL_WEBVIEW2_SLOT(get_AreDefaultContextMenusEnabled);
    virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
    VISTREL_WEBVIEW2_SLOT(get_AreHostObjectsAllowed);
    virtual HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL allowed) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
    VISTREL_WEBVIEW2_SLOT(get_WebMessageAsJson);
    virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_ProcessFailedKind(ProcessFailedKind* kind) = 0;
};

// Never called into: the host only learns that a navigation ended.
struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2 : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
    VISTREL_WEBVIEW2_SLOT(get_Source);
    virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
    VISTREL_WEBVIEW2_SLOT(NavigateToString);
    VISTREL_WEBVIEW2_SLOT(add_NavigationStarting);
    VISTREL_WEBVIEW2_SLOT(remove_NavigationStarting);
    VISTREL_WEBVIEW2_SLOT(add_ContentLoading);
    VISTREL_WEBVIEW2_SLOT(remove_ContentLoading);
    VISTREL_WEBVIEW2_SLOT(add_SourceChanged);
    VISTREL_WEBVIEW2_SLOT(remove_SourceChanged);
    VISTREL_WEBVIEW2_SLOT(add_HistoryChanged);
    VISTREL_WEBVIEW2_SLOT(remove_HistoryChanged);
    virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                              EventRegistrationToken* token) = 0;
    VISTREL_WEBVIEW2_SLOT(remove_NavigationCompleted);
    VISTREL_WEBVIEW2_SLOT(add_FrameNavigationStarting);
    VISTREL_WEBVIEW2_SLOT(remove_FrameNavigationStarting);
    VISTREL_WEBVIEW2_SLOT(add_FrameNavigationCompleted);
    VISTREL_WEBVIEW2_SLOT(remove_FrameNavigationCompleted);
    VISTREL_WEBVIEW2_SLOT(add_ScriptDialogOpening);
    VISTREL_WEBVIEW2_SLOT(remove_ScriptDialogOpening);
    VISTREL_WEBVIEW2_SLOT(add_PermissionRequested);
    VISTREL_WEBVIEW2_SLOT(remove_PermissionRequested);
    virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                        EventRegistrationToken* token) = 0;
    VISTREL_WEBVIEW2_SLOT(remove_ProcessFailed);
    // The completion handler may be null: the host does not remove the script again.
    virtual HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(LPCWSTR script, IUnknown* handler) = 0;
    VISTREL_WEBVIEW2_SLOT(RemoveScriptToExecuteOnDocumentCreated);
    VISTREL_WEBVIEW2_SLOT(ExecuteScript);
    VISTREL_WEBVIEW2_SLOT(CapturePreview);
    virtual HRESULT STDMETHODCALLTYPE Reload() = 0;
    virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
    VISTREL_WEBVIEW2_SLOT(PostWebMessageAsString);
    virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                             EventRegistrationToken* token) = 0;
};

struct ICoreWebView2Controller : IUnknown {
    VISTREL_WEBVIEW2_SLOT(get_IsVisible);
    virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
    VISTREL_WEBVIEW2_SLOT(get_Bounds);
    virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
    VISTREL_WEBVIEW2_SLOT(get_ZoomFactor);
    VISTREL_WEBVIEW2_SLOT(put_ZoomFactor);
    VISTREL_WEBVIEW2_SLOT(add_ZoomFactorChanged);
    VISTREL_WEBVIEW2_SLOT(remove_ZoomFactorChanged);
    VISTREL_WEBVIEW2_SLOT(SetBoundsAndZoomFactor);
    virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason reason) = 0;
    VISTREL_WEBVIEW2_SLOT(add_MoveFocusRequested);
    VISTREL_WEBVIEW2_SLOT(remove_MoveFocusRequested);
    VISTREL_WEBVIEW2_SLOT(add_GotFocus);
    VISTREL_WEBVIEW2_SLOT(remove_GotFocus);
    VISTREL_WEBVIEW2_SLOT(add_LostFocus);
    VISTREL_WEBVIEW2_SLOT(remove_LostFocus);
    VISTREL_WEBVIEW2_SLOT(add_AcceleratorKeyPressed);
    VISTREL_WEBVIEW2_SLOT(remove_AcceleratorKeyPressed);
    VISTREL_WEBVIEW2_SLOT(get_ParentWindow);
    VISTREL_WEBVIEW2_SLOT(put_ParentWindow);
    VISTREL_WEBVIEW2_SLOT(NotifyParentWindowPositionChanged);
    virtual HRESULT STDMETHODCALLTYPE Close() = 0;
    virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

// The background the view shows until the page paints.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
    VISTREL_WEBVIEW2_SLOT(get_DefaultBackgroundColor);
    virtual HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(Color color) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};

struct ICoreWebView2Environment : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
    VISTREL_WEBVIEW2_SLOT(CreateWebResourceResponse);
    virtual HRESULT STDMETHODCALLTYPE get_BrowserVersionString(LPWSTR* version) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* environment) = 0;
};

#undef VISTREL_WEBVIEW2_SLOT

// The interface IDs of what the host implements (its QueryInterface answers them) or asks for.
inline constexpr GUID IID_ENVIRONMENT_COMPLETED_HANDLER = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr GUID IID_CONTROLLER_COMPLETED_HANDLER = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID IID_WEB_MESSAGE_RECEIVED_HANDLER = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID IID_NAVIGATION_COMPLETED_HANDLER = {
    0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr GUID IID_PROCESS_FAILED_HANDLER = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr GUID IID_CONTROLLER2 = {
    0xc979903e, 0xd4ca, 0x4228, {0x92, 0xeb, 0x47, 0xee, 0x3f, 0xa9, 0x6e, 0xab}};

// The loader's entry points (WebView2Loader.dll).
using CreateEnvironmentWithOptionsFunction = HRESULT(STDAPICALLTYPE*)(
    PCWSTR browser_folder, PCWSTR user_data_folder, IUnknown* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
using GetAvailableBrowserVersionFunction = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, LPWSTR* version);
inline constexpr const char* CREATE_ENVIRONMENT_ENTRY = "CreateCoreWebView2EnvironmentWithOptions";
inline constexpr const char* AVAILABLE_VERSION_ENTRY = "GetAvailableCoreWebView2BrowserVersionString";
inline constexpr const wchar_t* LOADER_DLL = L"WebView2Loader.dll";

}  // namespace vistrel::platform::webview2
