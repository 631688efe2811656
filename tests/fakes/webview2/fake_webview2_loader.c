// Stands in for WebView2Loader.dll in the Wine tests: Wine has no WebView2 runtime. Built against
// the SDK's WebView2.h (its C interfaces), so the host's calls into it are checked against them.
// VISTREL_FAKE_WEBVIEW2 chooses the machine:
//   unset     no runtime installed (the loader's answer on such a PC)
//   pending   a runtime that is still starting: the environment never arrives
//   running   a runtime with just enough environment, controller and web view for the window
//             host: navigations complete (or are cancelled by the host), settings are recorded
//   broken-restart  as running, but every environment after the first cannot be made
// VISTREL_FAKE_WEBVIEW2_ENVIRONMENTS=N (running): the environments after the N-th cannot be made.
// While running, the browser can be ended and the page hung on cue: in-process through the
// exported vistrel_fake_webview2_* functions, or from another process by writing
// "end-browser" or "hang-page" into the file named by VISTREL_FAKE_WEBVIEW2_CUE (read and
// removed every 100 ms). Everything the host asked for is one line of the record, also appended
// to the file named by VISTREL_FAKE_WEBVIEW2_RECORD.
// Objects live on the thread that made the environment (the window's); cues from other threads
// are posted to a message-only window there.
#include <windows.h>

#include <WebView2.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define EXPORT __declspec(dllexport)
#define WM_FAKE_CUE (WM_APP + 77)
#define CUE_TIMER 1

enum Cue { CUE_END_BROWSER = 1, CUE_HANG_PAGE, CUE_PAGE_NAVIGATES, CUE_PAGE_OPENS_WINDOW };

// ---- the record ----

static CRITICAL_SECTION g_record_lock;
static char* g_record = NULL;
static size_t g_record_size = 0;

static void record(const char* format, ...) {
    char line[1024];
    va_list values;
    va_start(values, format);
    vsnprintf(line, sizeof line - 1, format, values);
    va_end(values);
    strcat(line, "\n");
    const size_t length = strlen(line);
    EnterCriticalSection(&g_record_lock);
    char* grown = realloc(g_record, g_record_size + length + 1);
    if (grown) {
        memcpy(grown + g_record_size, line, length + 1);
        g_record = grown;
        g_record_size += length;
    }
    char path[MAX_PATH];
    const DWORD named = GetEnvironmentVariableA("VISTREL_FAKE_WEBVIEW2_RECORD", path, MAX_PATH);
    if (named > 0 && named < MAX_PATH) {
        FILE* file = fopen(path, "ab");
        if (file) {
            fputs(line, file);
            fclose(file);
        }
    }
    LeaveCriticalSection(&g_record_lock);
}

static void utf8_of(LPCWSTR text, char* out, int size) {
    out[0] = '\0';
    if (text) WideCharToMultiByte(CP_UTF8, 0, text, -1, out, size, NULL, NULL);
}

static LPWSTR co_copy(LPCWSTR text) {
    const size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    LPWSTR copy = CoTaskMemAlloc(bytes);
    if (copy) memcpy(copy, text, bytes);
    return copy;
}

static BOOL mode_is(const char* wanted) {
    char mode[32];
    const DWORD length = GetEnvironmentVariableA("VISTREL_FAKE_WEBVIEW2", mode, sizeof mode);
    if (length == 0 || length >= sizeof mode) return FALSE;
    return strcmp(mode, wanted) == 0 || (strcmp(wanted, "running") == 0 && strcmp(mode, "broken-restart") == 0);
}

static int environment_limit(void) {
    if (mode_is("broken-restart")) return 1;
    char limit[16];
    const DWORD length = GetEnvironmentVariableA("VISTREL_FAKE_WEBVIEW2_ENVIRONMENTS", limit, sizeof limit);
    return length > 0 && length < sizeof limit ? atoi(limit) : 1000000;
}

// Any slot the host should not call answers E_NOTIMPL (and says so in the record). The x64
// convention lets one function with no arguments of its own stand in for any slot.
static HRESULT STDMETHODCALLTYPE not_implemented(void) {
    record("not implemented");
    return E_NOTIMPL;
}
static void fill_missing(void* table, size_t size) {
    void** slots = table;
    for (size_t i = 0; i < size / sizeof(void*); ++i)
        if (!slots[i]) slots[i] = (void*)not_implemented;
}
#define FILL(table) fill_missing(&(table), sizeof(table))

// Arguments live on the stack for the one call; the host keeps none.
static ULONG STDMETHODCALLTYPE no_count(void* self) {
    (void)self;
    return 1;
}
static HRESULT STDMETHODCALLTYPE only_self(void* self, REFIID iid, void** out) {
    (void)iid;
    *out = self;
    return S_OK;
}

// ---- the web view, its settings and its events ----

typedef struct FakeSettings {
    ICoreWebView2Settings6 face;
} FakeSettings;

typedef struct FakeView {
    ICoreWebView2 face;
    LONG references;
    FakeSettings settings;
    BOOL closed;
    int number;
    UINT64 navigations;
    BOOL hung;
    ICoreWebView2NavigationStartingEventHandler* on_starting;
    ICoreWebView2NavigationCompletedEventHandler* on_completed;
    ICoreWebView2NewWindowRequestedEventHandler* on_new_window;
    ICoreWebView2ProcessFailedEventHandler* on_failed;
    ICoreWebView2WebMessageReceivedEventHandler* on_message;
} FakeView;

static FakeView* g_view = NULL;  // the live one, window thread only
static int g_views_made = 0;
static int g_environments_made = 0;
static HWND g_cue_window = NULL;

#define SETTING(Name)                                                                            \
    static HRESULT STDMETHODCALLTYPE put_##Name(ICoreWebView2Settings6* self, BOOL value) {       \
        (void)self;                                                                              \
        record("setting " #Name "=%d", value ? 1 : 0);                                           \
        return S_OK;                                                                             \
    }
SETTING(AreDevToolsEnabled)
SETTING(AreDefaultContextMenusEnabled)
SETTING(IsStatusBarEnabled)
SETTING(AreHostObjectsAllowed)
SETTING(IsWebMessageEnabled)
SETTING(IsZoomControlEnabled)
SETTING(AreBrowserAcceleratorKeysEnabled)
SETTING(IsPasswordAutosaveEnabled)
SETTING(IsGeneralAutofillEnabled)
SETTING(IsPinchZoomEnabled)
SETTING(IsSwipeNavigationEnabled)
SETTING(IsScriptEnabled)
SETTING(AreDefaultScriptDialogsEnabled)
SETTING(IsBuiltInErrorPageEnabled)

static ICoreWebView2Settings6Vtbl g_settings_table = {
    .QueryInterface = (void*)only_self,
    .AddRef = (void*)no_count,
    .Release = (void*)no_count,
    .put_AreDevToolsEnabled = put_AreDevToolsEnabled,
    .put_AreDefaultContextMenusEnabled = put_AreDefaultContextMenusEnabled,
    .put_IsStatusBarEnabled = put_IsStatusBarEnabled,
    .put_AreHostObjectsAllowed = put_AreHostObjectsAllowed,
    .put_IsWebMessageEnabled = put_IsWebMessageEnabled,
    .put_IsZoomControlEnabled = put_IsZoomControlEnabled,
    .put_AreBrowserAcceleratorKeysEnabled = put_AreBrowserAcceleratorKeysEnabled,
    .put_IsPasswordAutosaveEnabled = put_IsPasswordAutosaveEnabled,
    .put_IsGeneralAutofillEnabled = put_IsGeneralAutofillEnabled,
    .put_IsPinchZoomEnabled = put_IsPinchZoomEnabled,
    .put_IsSwipeNavigationEnabled = put_IsSwipeNavigationEnabled,
    .put_IsScriptEnabled = put_IsScriptEnabled,
    .put_AreDefaultScriptDialogsEnabled = put_AreDefaultScriptDialogsEnabled,
    .put_IsBuiltInErrorPageEnabled = put_IsBuiltInErrorPageEnabled,
};

typedef struct StartingArgs {
    ICoreWebView2NavigationStartingEventArgs face;
    LPCWSTR uri;
    BOOL cancel;
} StartingArgs;
static HRESULT STDMETHODCALLTYPE starting_uri(ICoreWebView2NavigationStartingEventArgs* self, LPWSTR* uri) {
    *uri = co_copy(((StartingArgs*)self)->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE starting_cancel(ICoreWebView2NavigationStartingEventArgs* self, BOOL cancel) {
    ((StartingArgs*)self)->cancel = cancel;
    return S_OK;
}
static ICoreWebView2NavigationStartingEventArgsVtbl g_starting_table = {
    .QueryInterface = (void*)only_self, .AddRef = (void*)no_count, .Release = (void*)no_count,
    .get_Uri = starting_uri, .put_Cancel = starting_cancel,
};

typedef struct CompletedArgs {
    ICoreWebView2NavigationCompletedEventArgs face;
    BOOL success;
    UINT64 id;
} CompletedArgs;
static HRESULT STDMETHODCALLTYPE completed_success(ICoreWebView2NavigationCompletedEventArgs* self, BOOL* success) {
    *success = ((CompletedArgs*)self)->success;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE completed_status(ICoreWebView2NavigationCompletedEventArgs* self,
                                                  COREWEBVIEW2_WEB_ERROR_STATUS* status) {
    *status = ((CompletedArgs*)self)->success ? COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN
                                              : COREWEBVIEW2_WEB_ERROR_STATUS_OPERATION_CANCELED;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE completed_id(ICoreWebView2NavigationCompletedEventArgs* self, UINT64* id) {
    *id = ((CompletedArgs*)self)->id;
    return S_OK;
}
static ICoreWebView2NavigationCompletedEventArgsVtbl g_completed_table = {
    .QueryInterface = (void*)only_self, .AddRef = (void*)no_count, .Release = (void*)no_count,
    .get_IsSuccess = completed_success, .get_WebErrorStatus = completed_status, .get_NavigationId = completed_id,
};

typedef struct FailedArgs {
    ICoreWebView2ProcessFailedEventArgs face;
    COREWEBVIEW2_PROCESS_FAILED_KIND kind;
} FailedArgs;
static HRESULT STDMETHODCALLTYPE failed_kind(ICoreWebView2ProcessFailedEventArgs* self,
                                             COREWEBVIEW2_PROCESS_FAILED_KIND* kind) {
    *kind = ((FailedArgs*)self)->kind;
    return S_OK;
}
static ICoreWebView2ProcessFailedEventArgsVtbl g_failed_table = {
    .QueryInterface = (void*)only_self, .AddRef = (void*)no_count, .Release = (void*)no_count,
    .get_ProcessFailedKind = failed_kind,
};

typedef struct NewWindowArgs {
    ICoreWebView2NewWindowRequestedEventArgs face;
    LPCWSTR uri;
    BOOL handled;
} NewWindowArgs;
static HRESULT STDMETHODCALLTYPE new_window_uri(ICoreWebView2NewWindowRequestedEventArgs* self, LPWSTR* uri) {
    *uri = co_copy(((NewWindowArgs*)self)->uri);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_handled(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL handled) {
    ((NewWindowArgs*)self)->handled = handled;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE new_window_user(ICoreWebView2NewWindowRequestedEventArgs* self, BOOL* user) {
    (void)self;
    *user = TRUE;
    return S_OK;
}
static ICoreWebView2NewWindowRequestedEventArgsVtbl g_new_window_table = {
    .QueryInterface = (void*)only_self, .AddRef = (void*)no_count, .Release = (void*)no_count,
    .get_Uri = new_window_uri, .put_Handled = new_window_handled, .get_IsUserInitiated = new_window_user,
};

// A navigation as the runtime makes it: the host may cancel it when it starts; it completes either way.
static void navigate(FakeView* view, LPCWSTR uri, const char* why) {
    char text[512];
    utf8_of(uri, text, sizeof text);
    StartingArgs starting = {{&g_starting_table}, uri, FALSE};
    if (view->on_starting) view->on_starting->lpVtbl->Invoke(view->on_starting, &view->face, &starting.face);
    record("%s view=%d %s %s", why, view->number, starting.cancel ? "cancelled" : "loaded", text);
    if (!starting.cancel) view->hung = FALSE;
    CompletedArgs completed = {{&g_completed_table}, !starting.cancel, ++view->navigations};
    if (view->on_completed) view->on_completed->lpVtbl->Invoke(view->on_completed, &view->face, &completed.face);
}

static void fail_process(FakeView* view, COREWEBVIEW2_PROCESS_FAILED_KIND kind) {
    FailedArgs args = {{&g_failed_table}, kind};
    if (view->on_failed) view->on_failed->lpVtbl->Invoke(view->on_failed, &view->face, &args.face);
}

static void release_handler(void* handler) {
    if (handler) ((IUnknown*)handler)->lpVtbl->Release(handler);
}

static void close_view(FakeView* view) {
    if (view->closed) return;
    view->closed = TRUE;
    release_handler(view->on_starting);
    release_handler(view->on_completed);
    release_handler(view->on_new_window);
    release_handler(view->on_failed);
    release_handler(view->on_message);
    view->on_starting = NULL;
    view->on_completed = NULL;
    view->on_new_window = NULL;
    view->on_failed = NULL;
    view->on_message = NULL;
    if (g_view == view) g_view = NULL;
}

#define VIEW(self) ((FakeView*)(self))
#define GONE_IF_CLOSED(self) \
    if (VIEW(self)->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)

static ULONG STDMETHODCALLTYPE view_add_ref(ICoreWebView2* self) { return (ULONG)InterlockedIncrement(&VIEW(self)->references); }
static ULONG STDMETHODCALLTYPE view_release(ICoreWebView2* self) {
    const LONG left = InterlockedDecrement(&VIEW(self)->references);
    if (left == 0) {
        close_view(VIEW(self));
        free(self);
    }
    return (ULONG)left;
}
static HRESULT STDMETHODCALLTYPE view_query(ICoreWebView2* self, REFIID iid, void** out) {
    if (IsEqualIID(iid, &IID_ICoreWebView2) || IsEqualIID(iid, &IID_IUnknown)) {
        *out = self;
        view_add_ref(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}
static HRESULT STDMETHODCALLTYPE view_settings(ICoreWebView2* self, ICoreWebView2Settings** settings) {
    GONE_IF_CLOSED(self);
    *settings = (ICoreWebView2Settings*)&VIEW(self)->settings.face;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_navigate(ICoreWebView2* self, LPCWSTR uri) {
    GONE_IF_CLOSED(self);
    navigate(VIEW(self), uri, "navigate");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_reload(ICoreWebView2* self) {
    GONE_IF_CLOSED(self);
    record("reload view=%d", VIEW(self)->number);
    VIEW(self)->hung = FALSE;
    CompletedArgs completed = {{&g_completed_table}, TRUE, ++VIEW(self)->navigations};
    if (VIEW(self)->on_completed) VIEW(self)->on_completed->lpVtbl->Invoke(VIEW(self)->on_completed, self, &completed.face);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_add_script(ICoreWebView2* self, LPCWSTR script,
                                                 ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* done) {
    GONE_IF_CLOSED(self);
    (void)done;
    record("script view=%d %s", VIEW(self)->number, script && wcsstr(script, L"vistrelHost") ? "bridge" : "other");
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE view_post_json(ICoreWebView2* self, LPCWSTR json) {
    GONE_IF_CLOSED(self);
    (void)json;
    return S_OK;
}

#define SUBSCRIBE(Event, Member, Type)                                                                     \
    static HRESULT STDMETHODCALLTYPE view_add_##Event(ICoreWebView2* self, Type* handler, EventRegistrationToken* token) { \
        GONE_IF_CLOSED(self);                                                                              \
        release_handler(VIEW(self)->Member);                                                               \
        handler->lpVtbl->AddRef(handler);                                                                  \
        VIEW(self)->Member = handler;                                                                      \
        if (token) token->value = 1;                                                                       \
        return S_OK;                                                                                       \
    }
SUBSCRIBE(NavigationStarting, on_starting, ICoreWebView2NavigationStartingEventHandler)
SUBSCRIBE(NavigationCompleted, on_completed, ICoreWebView2NavigationCompletedEventHandler)
SUBSCRIBE(NewWindowRequested, on_new_window, ICoreWebView2NewWindowRequestedEventHandler)
SUBSCRIBE(ProcessFailed, on_failed, ICoreWebView2ProcessFailedEventHandler)
SUBSCRIBE(WebMessageReceived, on_message, ICoreWebView2WebMessageReceivedEventHandler)

static ICoreWebView2Vtbl g_view_table = {
    .QueryInterface = view_query,
    .AddRef = view_add_ref,
    .Release = view_release,
    .get_Settings = view_settings,
    .Navigate = view_navigate,
    .Reload = view_reload,
    .AddScriptToExecuteOnDocumentCreated = view_add_script,
    .PostWebMessageAsJson = view_post_json,
    .add_NavigationStarting = view_add_NavigationStarting,
    .add_NavigationCompleted = view_add_NavigationCompleted,
    .add_NewWindowRequested = view_add_NewWindowRequested,
    .add_ProcessFailed = view_add_ProcessFailed,
    .add_WebMessageReceived = view_add_WebMessageReceived,
};

static FakeView* make_view(void) {
    FakeView* view = calloc(1, sizeof *view);
    view->face.lpVtbl = &g_view_table;
    view->settings.face.lpVtbl = &g_settings_table;
    view->references = 1;
    view->number = ++g_views_made;
    return view;
}

// ---- the controller ----

typedef struct FakeController {
    ICoreWebView2Controller4 face;
    LONG references;
    FakeView* view;
} FakeController;

#define CONTROLLER(self) ((FakeController*)(self))

static ULONG STDMETHODCALLTYPE controller_add_ref(ICoreWebView2Controller4* self) {
    return (ULONG)InterlockedIncrement(&CONTROLLER(self)->references);
}
static ULONG STDMETHODCALLTYPE controller_release(ICoreWebView2Controller4* self) {
    const LONG left = InterlockedDecrement(&CONTROLLER(self)->references);
    if (left == 0) {
        view_release(&CONTROLLER(self)->view->face);
        free(self);
    }
    return (ULONG)left;
}
static HRESULT STDMETHODCALLTYPE controller_query(ICoreWebView2Controller4* self, REFIID iid, void** out) {
    if (IsEqualIID(iid, &IID_ICoreWebView2Controller) || IsEqualIID(iid, &IID_ICoreWebView2Controller2) ||
        IsEqualIID(iid, &IID_ICoreWebView2Controller3) || IsEqualIID(iid, &IID_ICoreWebView2Controller4) ||
        IsEqualIID(iid, &IID_IUnknown)) {
        *out = self;
        controller_add_ref(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}
#define CONTROLLER_GONE_IF_CLOSED(self) \
    if (CONTROLLER(self)->view->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE)
static HRESULT STDMETHODCALLTYPE controller_view(ICoreWebView2Controller4* self, ICoreWebView2** view) {
    CONTROLLER_GONE_IF_CLOSED(self);
    *view = &CONTROLLER(self)->view->face;
    view_add_ref(*view);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_visible(ICoreWebView2Controller4* self, BOOL visible) {
    CONTROLLER_GONE_IF_CLOSED(self);
    record("visible view=%d %d", CONTROLLER(self)->view->number, visible ? 1 : 0);
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_bounds(ICoreWebView2Controller4* self, RECT bounds) {
    CONTROLLER_GONE_IF_CLOSED(self);
    (void)bounds;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_focus(ICoreWebView2Controller4* self, COREWEBVIEW2_MOVE_FOCUS_REASON reason) {
    CONTROLLER_GONE_IF_CLOSED(self);
    (void)reason;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_background(ICoreWebView2Controller4* self, COREWEBVIEW2_COLOR colour) {
    CONTROLLER_GONE_IF_CLOSED(self);
    (void)colour;
    return S_OK;
}
static HRESULT STDMETHODCALLTYPE controller_drop(ICoreWebView2Controller4* self, BOOL allowed) {
    CONTROLLER_GONE_IF_CLOSED(self);
    record("setting AllowExternalDrop=%d", allowed ? 1 : 0);
    return S_OK;
}
// After a browser exit the runtime has closed the view already; closing again is harmless.
static HRESULT STDMETHODCALLTYPE controller_close(ICoreWebView2Controller4* self) {
    record("close view=%d", CONTROLLER(self)->view->number);
    close_view(CONTROLLER(self)->view);
    return S_OK;
}

static ICoreWebView2Controller4Vtbl g_controller_table = {
    .QueryInterface = controller_query,
    .AddRef = controller_add_ref,
    .Release = controller_release,
    .get_CoreWebView2 = controller_view,
    .put_IsVisible = controller_visible,
    .put_Bounds = controller_bounds,
    .MoveFocus = controller_focus,
    .put_DefaultBackgroundColor = controller_background,
    .put_AllowExternalDrop = controller_drop,
    .Close = controller_close,
};

// ---- the environment ----

typedef struct FakeEnvironment {
    ICoreWebView2Environment face;
    LONG references;
} FakeEnvironment;

static ULONG STDMETHODCALLTYPE environment_add_ref(ICoreWebView2Environment* self) {
    return (ULONG)InterlockedIncrement(&((FakeEnvironment*)self)->references);
}
static ULONG STDMETHODCALLTYPE environment_release(ICoreWebView2Environment* self) {
    const LONG left = InterlockedDecrement(&((FakeEnvironment*)self)->references);
    if (left == 0) free(self);
    return (ULONG)left;
}
static HRESULT STDMETHODCALLTYPE environment_query(ICoreWebView2Environment* self, REFIID iid, void** out) {
    if (IsEqualIID(iid, &IID_ICoreWebView2Environment) || IsEqualIID(iid, &IID_IUnknown)) {
        *out = self;
        environment_add_ref(self);
        return S_OK;
    }
    *out = NULL;
    return E_NOINTERFACE;
}

// Completions come later, from the thread's message loop, as the runtime's do.
typedef struct Pending {
    int what;  // 0: environment, 1: controller
    void* handler;
} Pending;

static HRESULT STDMETHODCALLTYPE environment_create_controller(ICoreWebView2Environment* self, HWND parent,
                                                               ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done) {
    (void)self;
    if (!IsWindow(parent)) return E_INVALIDARG;
    done->lpVtbl->AddRef(done);
    Pending* pending = malloc(sizeof *pending);
    pending->what = 1;
    pending->handler = done;
    PostMessageW(g_cue_window, WM_FAKE_CUE, 0, (LPARAM)pending);
    return S_OK;
}

static ICoreWebView2EnvironmentVtbl g_environment_table = {
    .QueryInterface = environment_query,
    .AddRef = environment_add_ref,
    .Release = environment_release,
    .CreateCoreWebView2Controller = environment_create_controller,
};

static void complete(Pending* pending) {
    if (pending->what == 0) {
        ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done = pending->handler;
        FakeEnvironment* environment = calloc(1, sizeof *environment);
        environment->face.lpVtbl = &g_environment_table;
        environment->references = 1;
        done->lpVtbl->Invoke(done, S_OK, &environment->face);
        environment_release(&environment->face);
        done->lpVtbl->Release(done);
    } else {
        ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* done = pending->handler;
        FakeController* controller = calloc(1, sizeof *controller);
        controller->face.lpVtbl = &g_controller_table;
        controller->references = 1;
        controller->view = make_view();
        g_view = controller->view;
        record("controller view=%d", controller->view->number);
        done->lpVtbl->Invoke(done, S_OK, (ICoreWebView2Controller*)&controller->face);
        controller_release(&controller->face);
        done->lpVtbl->Release(done);
    }
    free(pending);
}

// ---- cues ----

static void end_browser(void) {
    FakeView* view = g_view;
    if (!view) return;
    record("browser exited view=%d", view->number);
    // The runtime closes the view when its browser is gone, then reports it.
    view_add_ref(&view->face);
    ICoreWebView2ProcessFailedEventHandler* failed = view->on_failed;
    if (failed) failed->lpVtbl->AddRef(failed);
    close_view(view);
    FailedArgs args = {{&g_failed_table}, COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED};
    if (failed) {
        failed->lpVtbl->Invoke(failed, &view->face, &args.face);
        failed->lpVtbl->Release(failed);
    }
    view_release(&view->face);
}

static void hang_page(void) {
    FakeView* view = g_view;
    if (!view) return;
    record("page hung view=%d", view->number);
    view->hung = TRUE;
    // Reported again and again while it hangs.
    for (int report = 0; report < 3 && g_view == view && view->hung; ++report)
        fail_process(view, COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE);
}

static void page_navigates(LPCWSTR uri) {
    if (g_view) navigate(g_view, uri, "page-navigation");
}

static void page_opens_window(LPCWSTR uri) {
    FakeView* view = g_view;
    if (!view) return;
    char text[512];
    utf8_of(uri, text, sizeof text);
    NewWindowArgs args = {{&g_new_window_table}, uri, FALSE};
    if (view->on_new_window) view->on_new_window->lpVtbl->Invoke(view->on_new_window, &view->face, &args.face);
    record("new window %s %s", args.handled ? "refused" : "opened", text);
}

typedef struct CueMessage {
    int cue;
    wchar_t uri[256];
} CueMessage;

static void run_cue(const CueMessage* message) {
    switch (message->cue) {
        case CUE_END_BROWSER: end_browser(); break;
        case CUE_HANG_PAGE: hang_page(); break;
        case CUE_PAGE_NAVIGATES: page_navigates(message->uri); break;
        case CUE_PAGE_OPENS_WINDOW: page_opens_window(message->uri); break;
        default: break;
    }
}

static void read_cue_file(void) {
    wchar_t path[MAX_PATH];
    const DWORD named = GetEnvironmentVariableW(L"VISTREL_FAKE_WEBVIEW2_CUE", path, MAX_PATH);
    if (named == 0 || named >= MAX_PATH) return;
    FILE* file = _wfopen(path, L"rb");
    if (!file) return;
    char word[64] = {0};
    const size_t got = fread(word, 1, sizeof word - 1, file);
    fclose(file);
    word[got] = '\0';
    DeleteFileW(path);
    CueMessage message = {0};
    if (strncmp(word, "end-browser", 11) == 0) message.cue = CUE_END_BROWSER;
    if (strncmp(word, "hang-page", 9) == 0) message.cue = CUE_HANG_PAGE;
    run_cue(&message);
}

static LRESULT CALLBACK cue_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_FAKE_CUE) {
        if (wparam == 0) {
            complete((Pending*)lparam);
        } else {
            run_cue((CueMessage*)lparam);
            free((CueMessage*)lparam);
        }
        return 0;
    }
    if (message == WM_TIMER && wparam == CUE_TIMER) {
        read_cue_file();
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

// On the thread that asks for the first environment: the window's.
static void make_cue_window(void) {
    if (g_cue_window) return;
    WNDCLASSW type = {0};
    type.lpfnWndProc = cue_procedure;
    type.hInstance = GetModuleHandleW(NULL);
    type.lpszClassName = L"VistrelFakeWebView2";
    RegisterClassW(&type);
    g_cue_window = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, type.hInstance, NULL);
    SetTimer(g_cue_window, CUE_TIMER, 100, NULL);
}

static void post_cue(int cue, LPCWSTR uri) {
    if (!g_cue_window) return;
    CueMessage* message = calloc(1, sizeof *message);
    message->cue = cue;
    if (uri) wcsncpy(message->uri, uri, 255);
    PostMessageW(g_cue_window, WM_FAKE_CUE, 1, (LPARAM)message);
}

// ---- the loader's entry points and the test's cues ----

EXPORT HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done) {
    (void)browser_folder;
    (void)user_data_folder;
    (void)options;
    if (mode_is("pending")) {
        if (done) done->lpVtbl->AddRef(done);  // held for good: the answer never comes
        return S_OK;
    }
    if (!mode_is("running")) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    ++g_environments_made;
    record("environment %d", g_environments_made);
    if (g_environments_made > environment_limit()) return E_FAIL;
    make_cue_window();
    done->lpVtbl->AddRef(done);
    Pending* pending = malloc(sizeof *pending);
    pending->what = 0;
    pending->handler = done;
    PostMessageW(g_cue_window, WM_FAKE_CUE, 0, (LPARAM)pending);
    return S_OK;
}

EXPORT HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    (void)browser_folder;
    if (!mode_is("running") && !mode_is("pending")) {
        if (version) *version = NULL;
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    }
    *version = co_copy(L"0.0.0.0 stand-in");
    return S_OK;
}

// Copies the record so far (cut to `size`, always terminated); answers its whole length.
EXPORT size_t vistrel_fake_webview2_record(char* out, size_t size) {
    EnterCriticalSection(&g_record_lock);
    const size_t length = g_record_size;
    if (size > 0) {
        const size_t copied = length < size - 1 ? length : size - 1;
        if (copied) memcpy(out, g_record, copied);
        out[copied] = '\0';
    }
    LeaveCriticalSection(&g_record_lock);
    return length;
}
// A fresh machine for the next test of the same process: empty record, numbering from 1.
EXPORT void vistrel_fake_webview2_reset(void) {
    EnterCriticalSection(&g_record_lock);
    free(g_record);
    g_record = NULL;
    g_record_size = 0;
    LeaveCriticalSection(&g_record_lock);
    g_views_made = 0;
    g_environments_made = 0;
}
EXPORT void vistrel_fake_webview2_end_browser(void) { post_cue(CUE_END_BROWSER, NULL); }
EXPORT void vistrel_fake_webview2_hang_page(void) { post_cue(CUE_HANG_PAGE, NULL); }
EXPORT void vistrel_fake_webview2_page_navigates(LPCWSTR uri) { post_cue(CUE_PAGE_NAVIGATES, uri); }
EXPORT void vistrel_fake_webview2_page_opens_window(LPCWSTR uri) { post_cue(CUE_PAGE_OPENS_WINDOW, uri); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        InitializeCriticalSection(&g_record_lock);
        FILL(g_settings_table);
        FILL(g_starting_table);
        FILL(g_completed_table);
        FILL(g_failed_table);
        FILL(g_new_window_table);
        FILL(g_view_table);
        FILL(g_controller_table);
        FILL(g_environment_table);
    }
    return TRUE;
}
