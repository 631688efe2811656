#include "platform/gtk/compositing.hpp"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/compositing_choice.hpp"

namespace vistrel::platform {
namespace {

std::optional<std::string_view> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string_view(value);
}

bool webkit_compositing_disabled() {
    const auto value = environment_value("WEBKIT_DISABLE_COMPOSITING_MODE");
    return value && !value->empty() && *value != "0";
}

// The renderer a GLES 2 context gets on the default EGL display, which is the one WebKit uses on
// this desktop. The display is left initialised: WebKit may share it, and terminating it would
// pull it from under the web view.
std::optional<std::string> probe_gl_renderer() {
    EGLDisplay display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
    if (display == EGL_NO_DISPLAY || eglInitialize(display, nullptr, nullptr) != EGL_TRUE) return std::nullopt;
    if (eglBindAPI(EGL_OPENGL_ES_API) != EGL_TRUE) return std::nullopt;
    const EGLint config_attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT,
                                        EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    if (eglChooseConfig(display, config_attributes, &config, 1, &count) != EGL_TRUE || count < 1) return std::nullopt;
    const EGLint surface_attributes[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLSurface surface = eglCreatePbufferSurface(display, config, surface_attributes);
    if (surface == EGL_NO_SURFACE) return std::nullopt;
    const EGLint context_attributes[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    EGLContext context = eglCreateContext(display, config, EGL_NO_CONTEXT, context_attributes);
    std::optional<std::string> renderer;
    if (context != EGL_NO_CONTEXT && eglMakeCurrent(display, surface, surface, context) == EGL_TRUE) {
        if (const auto* name = glGetString(GL_RENDERER)) renderer = reinterpret_cast<const char*>(name);
        eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
    eglDestroySurface(display, surface);
    eglReleaseThread();
    return renderer;
}

}  // namespace

WebKitHardwareAccelerationPolicy preferred_acceleration_policy() {
    auto choice = forced_compositing(environment_value(COMPOSITING_OVERRIDE_VARIABLE), webkit_compositing_disabled());
    if (!choice) {
        const auto renderer = probe_gl_renderer();
        choice = compositing_for_renderer(renderer ? std::optional<std::string_view>(*renderer) : std::nullopt);
    }
    g_message("Web view compositing %s: %s", choice->accelerated ? "accelerated" : "off", choice->reason.c_str());
    return choice->accelerated ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
}

}  // namespace vistrel::platform
