// poll_until: waits for a condition that no event announces, checking it every few milliseconds.
// The deadline only keeps a broken test from hanging; it is never what a test asserts about time.
#pragma once

#include <chrono>
#include <thread>

namespace vistrel::testing {

template <class Condition>
bool poll_until(Condition&& condition, std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace vistrel::testing
