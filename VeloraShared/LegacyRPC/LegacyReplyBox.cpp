#include "VeloraShared/LegacyRPC/LegacyReplyBox.h"

#include "VeloraShared/LegacyRPC/LegacyRPCError.h"

namespace velora {

void LegacyReplyBox::complete(LegacyReply reply) {
    {
        const std::scoped_lock guard(lock_);
        if (reply_) return;
        reply_ = std::move(reply);
    }
    semaphore_.release();
}

LegacyReply LegacyReplyBox::wait() {
    if (!semaphore_.try_acquire_for(limit_)) throw LegacyRPCError(LegacyRPCError::timeout);
    const std::scoped_lock guard(lock_);
    return *reply_;
}

}  // namespace velora
