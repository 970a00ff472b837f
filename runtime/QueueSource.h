#pragma once

#include <functional>
#include <utility>

#include "runtime/TimerHandle.h"

namespace velora {

// A descriptor a serial queue watches for a handler that runs on it (see SerialQueue's
// `signalSource` and `readableSource`). Cancelled when dropped, or by `cancel()`: after cancellation
// the handler never starts again and the queue stops watching the descriptor. A signal source's
// descriptor is the queue's own, closed by the queue once the source has ended; a readable source's
// is borrowed: the queue never reads or closes it, and the caller keeps it open while the source is
// active (it ends by itself at the descriptor's hang-up, error or close).
class QueueSource {
public:
    QueueSource() = default;
    QueueSource(TimerHandle handler, std::function<void()> wake)
        : handler_(std::move(handler)), wake_(std::move(wake)) {}
    QueueSource(QueueSource&& other) noexcept
        : handler_(std::exchange(other.handler_, TimerHandle())), wake_(std::exchange(other.wake_, nullptr)) {}
    QueueSource& operator=(QueueSource&& other) noexcept {
        if (this != &other) {
            cancel();
            handler_ = std::exchange(other.handler_, TimerHandle());
            wake_ = std::exchange(other.wake_, nullptr);
        }
        return *this;
    }
    QueueSource(const QueueSource&) = delete;
    QueueSource& operator=(const QueueSource&) = delete;
    ~QueueSource() { cancel(); }

    void cancel() {
        if (!handler_.isActive()) return;
        handler_.cancel();
        if (wake_) wake_();  // lets the queue stop watching now rather than at its next event
    }
    // False once cancelled, and once the queue has ended the source by itself.
    bool isActive() const { return handler_.isActive(); }

private:
    TimerHandle handler_;
    std::function<void()> wake_;
};

}  // namespace velora
