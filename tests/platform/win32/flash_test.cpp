// The taskbar flash and the exclamation sound on real windows of this process: which window is
// chosen, that a flash reaches it (its caption is toggled with WM_NCACTIVATE), and that nothing is
// flashed while no window is visible.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/win32/attention.hpp"

namespace vistrel::platform::win32 {
namespace {

std::atomic<int> g_caption_toggles{0};

LRESULT CALLBACK counting_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCACTIVATE) ++g_caption_toggles;
    return DefWindowProcW(window, message, wparam, lparam);
}

// A top-level window of the test's own, hidden until shown, destroyed with the object.
class TestWindow {
public:
    TestWindow() {
        WNDCLASSW window_class{};
        window_class.lpfnWndProc = counting_proc;
        window_class.hInstance = GetModuleHandleW(nullptr);
        window_class.lpszClassName = L"VistrelFlashTest";
        RegisterClassW(&window_class);  // the second window finds it registered
        handle = CreateWindowExW(0, L"VistrelFlashTest", L"flash", WS_OVERLAPPEDWINDOW, 10, 10, 200, 120, nullptr,
                                 nullptr, GetModuleHandleW(nullptr), nullptr);
    }
    ~TestWindow() { DestroyWindow(handle); }
    void show() const { ShowWindow(handle, SW_SHOWNOACTIVATE); }
    void hide() const { ShowWindow(handle, SW_HIDE); }

    HWND handle = nullptr;
};

// Messages sent to a window of this thread arrive directly; posted ones are drained here.
void drain_messages() {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&message);
}

TEST(Win32TaskbarFlash, FlashInfoAsTheTaskbarAsksForIt) {
    TestWindow window;
    const FLASHWINFO info = taskbar_flash_info(window.handle);
    EXPECT_EQ(info.cbSize, sizeof(FLASHWINFO));
    EXPECT_EQ(info.hwnd, window.handle);
    EXPECT_EQ(info.dwFlags, 15u) << "FLASHW_ALL | FLASHW_TIMERNOFG";
    EXPECT_EQ(info.uCount, 6u);
    EXPECT_EQ(info.dwTimeout, 0u) << "the cursor blink rate";
}

TEST(Win32TaskbarFlash, FlashesTheVisibleWindowOnlyWhileOneIsVisible) {
    TestWindow hidden;
    TestWindow shown;
    ASSERT_TRUE(hidden.handle && shown.handle);
    EXPECT_EQ(first_visible_window(), nullptr) << "no window shown yet";
    g_caption_toggles = 0;
    EXPECT_FALSE(flash_first_visible_window());
    drain_messages();
    EXPECT_EQ(g_caption_toggles.load(), 0) << "a hidden window is not flashed";

    shown.show();
    drain_messages();
    EXPECT_EQ(first_visible_window(), shown.handle);
    g_caption_toggles = 0;
    EXPECT_TRUE(flash_first_visible_window());
    drain_messages();
    EXPECT_GT(g_caption_toggles.load(), 0) << "the caption of the shown window flashes";

    shown.hide();
    EXPECT_EQ(first_visible_window(), nullptr);
    EXPECT_FALSE(flash_first_visible_window());
}

TEST(Win32TaskbarFlash, ExclamationSoundPlays) { EXPECT_NO_THROW(exclamation_beep()); }

}  // namespace
}  // namespace vistrel::platform::win32
