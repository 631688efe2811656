// run_safely: best-effort calls. Operating-system and runtime errors raised by the action are
// swallowed without a log line; every other error passes through. Any thread.
#pragma once

#include <stdexcept>
#include <utility>

namespace vistrel {

template <class Action>
void run_safely(Action&& action) {
    try {
        std::forward<Action>(action)();
    } catch (const std::runtime_error&) {
        // OsError, std::system_error and std::filesystem::filesystem_error all land here.
    }
}

}  // namespace vistrel
