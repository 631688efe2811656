// Application handles and EXIT_REQUESTED: the process-wide references to the main components.
//
// Written once each by the main thread during start (publish only a fully built object), never
// cleared; read by any thread without a lock (acquire loads). A reader that finds a handle empty
// skips the work that needs it. The objects live until the process ends.
#pragma once

#include <atomic>

#include "core/event.hpp"

namespace vistrel {

class SettingsStore;
class VistrelReceiver;
class AirPlayManager;
class ConnectionApprovalManager;
class TrayManager;
namespace platform { class WindowHost; }

inline constexpr const char* APP_NAME = "Tavrin";

template <class T>
class Handle {
public:
    void publish(T* object) { _object.store(object, std::memory_order_release); }
    T* get() const { return _object.load(std::memory_order_acquire); }
    explicit operator bool() const { return get() != nullptr; }
    T* operator->() const { return get(); }

private:
    std::atomic<T*> _object{nullptr};
};

struct AppHandles {
    Handle<SettingsStore> settings;
    Handle<VistrelReceiver> receiver;
    Handle<AirPlayManager> airplay;
    Handle<ConnectionApprovalManager> approval;
    Handle<platform::WindowHost> window;
    Handle<TrayManager> tray;
};

AppHandles& app_handles();
// Set once the user really exits; never cleared.
Event& exit_requested();

}  // namespace vistrel
