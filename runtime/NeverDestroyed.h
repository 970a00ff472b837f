#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace velora {

// Holds a T that is made in place and never destroyed. For shared instances with threads of their
// own: a static of this type is left alone by the static destruction at exit, so nothing of the
// instance runs, or is torn down under its threads, while the process ends.
template <class T>
class NeverDestroyed {
public:
    template <class... Args>
    explicit NeverDestroyed(Args&&... args) {
        std::construct_at(reinterpret_cast<T*>(storage_), std::forward<Args>(args)...);
    }
    NeverDestroyed(const NeverDestroyed&) = delete;
    NeverDestroyed& operator=(const NeverDestroyed&) = delete;

    T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

private:
    alignas(T) std::byte storage_[sizeof(T)];
};

}  // namespace velora
