// Stands in for WebView2Loader.dll in the window host's tests, as a machine without the WebView2
// runtime answers, or (VISTREL_FAKE_WEBVIEW2=pending) as a runtime that is still starting: the
// environment is asked for and never arrives, so the window's own loop runs on. Its entry points
// are the SDK's (WebView2.h), so the host's calls into it are checked against them.
#include <windows.h>

#include <WebView2.h>

namespace {

bool pending() {
    wchar_t mode[16] = {};
    const DWORD length = GetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2", mode, 16);
    return length > 0 && length < 16 && lstrcmpW(mode, L"pending") == 0;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR, ICoreWebView2EnvironmentOptions*, ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (!pending()) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    if (handler) handler->AddRef();  // held for good: the answer never comes
    return S_OK;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR,
                                                                                                     LPWSTR* version) {
    if (version) *version = nullptr;
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
}
