// The web view's compositing policy for this machine: probes the GL renderer through EGL (a 1×1
// off-screen surface, no window) and applies choose_compositing (platform/compositing_choice.hpp).
// Users override it with VISTREL_COMPOSITING=on|off, or WebKit's WEBKIT_DISABLE_COMPOSITING_MODE=1.
// Called by the window host once, on the main thread, while it builds the web view; it logs its
// choice on standard error. Takes no locks.
#pragma once

#include <webkit2/webkit2.h>

namespace vistrel::platform {

WebKitHardwareAccelerationPolicy preferred_acceleration_policy();

}  // namespace vistrel::platform
