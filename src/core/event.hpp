// Event: a flag threads can set, clear, test and wait for (mutex + condition variable).
// Any thread may call any member; the internal mutex is a leaf lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vistrel {

class Event {
public:
    void set() {
        {
            std::lock_guard guard(_mutex);
            _flag = true;
        }
        _changed.notify_all();
    }
    // Sets the flag and tells whether this call was the one that set it.
    bool test_and_set() {
        bool was_set;
        {
            std::lock_guard guard(_mutex);
            was_set = _flag;
            _flag = true;
        }
        _changed.notify_all();
        return !was_set;
    }
    void clear() {
        std::lock_guard guard(_mutex);
        _flag = false;
    }
    bool is_set() const {
        std::lock_guard guard(_mutex);
        return _flag;
    }
    // True when the flag is set on return.
    template <class Rep, class Period>
    bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, timeout, [this] { return _flag; });
    }
    void wait() const {
        std::unique_lock lock(_mutex);
        _changed.wait(lock, [this] { return _flag; });
    }

private:
    mutable std::mutex _mutex;  // guards _flag
    mutable std::condition_variable _changed;
    bool _flag = false;
};

}  // namespace vistrel
