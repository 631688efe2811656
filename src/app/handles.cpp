#include "app/handles.hpp"

namespace vistrel {

AppHandles& app_handles() {
    static AppHandles handles;
    return handles;
}

Event& exit_requested() {
    static Event event;
    return event;
}

}  // namespace vistrel
