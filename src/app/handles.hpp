// AppHandles: the components the page's facade (Window API, self-check) reaches, owned by the
// application and passed to the facade at construction; not process-wide.
//
// Each handle is published by the main thread once its component is built and stays empty until
// then (and in tests that leave a component out); a reader that finds one empty skips the work or
// gives its failure answer. See core/handle.hpp for the memory order.
#pragma once

#include "core/handle.hpp"

namespace vistrel {

class SettingsStore;
class VistrelReceiver;
class AirPlayManager;
class ConnectionApprovalManager;
class TrayManager;
namespace platform { class WindowHost; }

struct AppHandles {
    Handle<SettingsStore> settings;
    Handle<VistrelReceiver> receiver;
    Handle<AirPlayManager> airplay;
    Handle<ConnectionApprovalManager> approval;
    Handle<platform::WindowHost> window;
    Handle<TrayManager> tray;
};

}  // namespace vistrel
