// Starting a named thread: the name is set first thing, and every failure that escapes the body
// is logged at the thread's boundary so that the thread ends in an orderly way.
#pragma once

#include <string>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace vistrel {

template <class Body>
std::thread start_named_thread(std::string name, Body&& body) {
    return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
        log::set_thread_name(name);
        try {
            body();
        } catch (...) {
            log::error_with_cause("Thread %s ended by an unexpected error", name);
        }
    });
}

}  // namespace vistrel
