// Drawing the user's eye on Windows: the taskbar flash and the exclamation sound. The window
// host's urgency hint and the tray's beep come here. Any thread; no lock.
#pragma once

#include <windows.h>

namespace vistrel::platform::win32 {

// Caption and taskbar button (FLASHW_ALL) until the window comes to the foreground
// (FLASHW_TIMERNOFG), 6 times, at the system's cursor blink rate.
FLASHWINFO taskbar_flash_info(HWND window);

// This process's first visible top-level window in the system's order (front to back); null
// when there is none, as while the window is hidden in the tray.
HWND first_visible_window();

// Flashes first_visible_window(). False when there is none (nothing is flashed).
bool flash_first_visible_window();

// The system's exclamation sound. OsError when the system refuses to play it.
void exclamation_beep();

}  // namespace vistrel::platform::win32
