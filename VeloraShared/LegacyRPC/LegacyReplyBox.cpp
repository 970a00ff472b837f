#include "VeloraShared/LegacyRPC/LegacyReplyBox.h"

#include "VeloraShared/LegacyRPC/LegacyRPCError.h"

namespace velora {

bool LegacyReplyBox::complete(LegacyReply reply) {
    {
        const std::scoped_lock guard(lock_);
        if (reply_ || abandoned_) return false;
        reply_ = std::move(reply);
    }
    semaphore_.release();
    return true;
}

LegacyReply LegacyReplyBox::wait() {
    (void)semaphore_.try_acquire_for(limit_);
    const std::scoped_lock guard(lock_);
    // An answer that came just as the time ran out still counts: its sender was told it would.
    if (!reply_) {
        abandoned_ = true;
        throw LegacyRPCError(LegacyRPCError::timeout);
    }
    return *reply_;
}

}  // namespace velora
