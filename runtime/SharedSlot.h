#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace velora {

// The process's one instance of a facility (a workspace, a pasteboard, a status bar), which a test
// may swap for a stand-in. Reads and swaps may come from any thread; the object stays alive for a
// caller as long as the slot or a previous swap's result holds it.
template <class T>
class SharedSlot {
public:
    explicit SharedSlot(std::shared_ptr<T> initial) : value_(std::move(initial)) {}

    T* get() const {
        std::lock_guard lock(mutex_);
        return value_.get();
    }
    // Installs `next`; returns what was there.
    std::shared_ptr<T> replace(std::shared_ptr<T> next) {
        std::lock_guard lock(mutex_);
        return std::exchange(value_, std::move(next));
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace velora
