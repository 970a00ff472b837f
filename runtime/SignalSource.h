#pragma once

#include "runtime/QueueSource.h"

namespace velora {

// Delivery of one blocked signal to a handler on a serial queue (see SerialQueue::signalSource).
// The signal descriptor is the queue's own: it is closed by the queue once the source is cancelled.
class SignalSource : public QueueSource {
public:
    using QueueSource::QueueSource;
    SignalSource() = default;
    explicit SignalSource(QueueSource&& source) : QueueSource(std::move(source)) {}
};

}  // namespace velora
