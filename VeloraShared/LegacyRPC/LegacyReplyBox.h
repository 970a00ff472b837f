#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <semaphore>

#include "VeloraShared/LegacyRPC/LegacyReply.h"

namespace velora {

// The answer to one request, shared between the thread serving the connection and whoever answers.
// Only the first answer counts; one that comes after the wait gave up is dropped with the box.
class LegacyReplyBox {
public:
    explicit LegacyReplyBox(std::chrono::milliseconds limit = std::chrono::seconds(14)) : limit_(limit) {}

    // True when this answer is the one the waiter takes (the first, and before the wait gave up).
    bool complete(LegacyReply reply);
    // The first answer, or LegacyRPCError::timeout when none came within the limit; an answer
    // completed after that is refused.
    LegacyReply wait();

private:
    std::chrono::milliseconds limit_;
    std::mutex lock_;
    std::optional<LegacyReply> reply_;
    bool abandoned_ = false;
    std::binary_semaphore semaphore_{0};
};

}  // namespace velora
