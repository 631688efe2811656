// Handle<T>: a reference to a component that may not exist yet, owned by whoever builds the
// component (the application) and passed by reference to the components that use it.
//
// Published once by the builder (publish only a fully built object), never cleared; read by any
// thread without a lock (acquire loads). A reader that finds it empty skips the work that needs it.
// The object lives until the process ends.
#pragma once

#include <atomic>

namespace vistrel {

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

}  // namespace vistrel
