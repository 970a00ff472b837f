/*
 * Routes both transports to the same three helper methods, moving the data and the reply on to the
 * target. The selector path refuses calls whose argument does not fit, while the socket path
 * accepts a start without configuration.
 */
#include "VeloraShared/HelperProtocol/HelperDispatcher.h"

#include "VeloraShared/HelperProtocol/VPNHelperProtocol.h"

namespace velora {

bool HelperDispatcher::call(const std::string& selector, std::optional<Bytes> data, xpc::Reply reply) {
    // Only the presence of data is tested, so an empty configuration still reaches start.
    if (selector == VPNHelperProtocol::startWithConfiguration && data) {
        target_->start(std::move(*data), std::move(reply));
    } else if (selector == VPNHelperProtocol::stopWithReply && !data) {
        target_->stop(std::move(reply));
    } else if (selector == VPNHelperProtocol::statusWithReply && !data) {
        target_->status(std::move(reply));
    } else {
        // The reply has been neither moved nor called at this point.
        return false;
    }
    return true;
}

void HelperDispatcher::dispatch(HelperInterface& target, LegacyOperation operation, std::optional<Bytes> configuration,
                                HelperInterface::Reply reply) {
    switch (operation) {
        case LegacyOperation::start:
            // A missing configuration becomes empty bytes, so start is called either way.
            target.start(std::move(configuration).value_or(Bytes{}), std::move(reply));
            return;
        case LegacyOperation::stop:
            target.stop(std::move(reply));
            return;
        case LegacyOperation::status:
            target.status(std::move(reply));
            return;
    }
}

}  // namespace velora
