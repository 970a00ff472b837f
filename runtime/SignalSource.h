#pragma once

#include <functional>
#include <memory>

#include "runtime/TimerHandle.h"

namespace velora {

// Delivery of one blocked signal to a handler on a serial queue (see SerialQueue::signalSource).
// Cancelled when dropped, or by `cancel()`; after cancellation the handler never starts again and
// the signal descriptor is closed by the queue.
class SignalSource {
public:
    SignalSource() = default;
    SignalSource(TimerHandle handler, std::function<void()> wake)
        : handler_(std::move(handler)), wake_(std::move(wake)) {}
    SignalSource(SignalSource&&) noexcept = default;
    SignalSource& operator=(SignalSource&& other) noexcept {
        if (this != &other) {
            cancel();
            handler_ = std::move(other.handler_);
            wake_ = std::move(other.wake_);
            other.handler_ = TimerHandle();
            other.wake_ = nullptr;
        }
        return *this;
    }
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;
    ~SignalSource() { cancel(); }

    void cancel() {
        if (!handler_.isActive()) return;
        handler_.cancel();
        if (wake_) wake_();  // lets the queue close the descriptor now rather than at its next event
    }
    bool isActive() const { return handler_.isActive(); }

private:
    TimerHandle handler_;
    std::function<void()> wake_;
};

}  // namespace velora
