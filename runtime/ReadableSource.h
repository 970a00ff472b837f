#pragma once

#include "runtime/QueueSource.h"

namespace velora {

// A handler that a serial queue runs whenever a descriptor of the caller's has something to read
// (see SerialQueue::readableSource). The descriptor is borrowed: the queue never reads or closes
// it, and stops watching it once the source is cancelled, or has ended by itself at the
// descriptor's hang-up or error. The caller keeps it open for as long as the source is active.
class ReadableSource : public QueueSource {
public:
    using QueueSource::QueueSource;
    ReadableSource() = default;
    explicit ReadableSource(QueueSource&& source) : QueueSource(std::move(source)) {}
};

}  // namespace velora
