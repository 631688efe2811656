// SharedSnapshot<T>: an immutable record replaced as a whole while readers keep the one they
// loaded. Same use as std::atomic<std::shared_ptr>, but over a leaf mutex: libstdc++'s lock-bit
// form is invisible to ThreadSanitizer, and the lock is held only to copy one pointer.
#pragma once

#include <memory>
#include <mutex>

namespace vistrel {

template <class T>
class SharedSnapshot {
public:
    explicit SharedSnapshot(std::shared_ptr<const T> value = nullptr) : _value(std::move(value)) {}

    std::shared_ptr<const T> load() const {
        std::lock_guard guard(_lock);
        return _value;
    }
    void store(std::shared_ptr<const T> value) {
        std::lock_guard guard(_lock);
        _value.swap(value);  // the old record is released after the lock
    }

private:
    mutable std::mutex _lock;
    std::shared_ptr<const T> _value;
};

}  // namespace vistrel
