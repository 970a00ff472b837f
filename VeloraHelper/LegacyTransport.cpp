/*
 * Builds a socket server around two callbacks that share the core manager: one turns a request
 * into a session call and its answer into a LegacyReply, the other stops what a connection started
 * once it has ended.
 */
#include "VeloraHelper/LegacyTransport.h"

#include "VeloraHelper/HelperSession.h"
#include "VeloraShared/HelperProtocol/HelperDispatcher.h"
#include "VeloraShared/LegacyRPC/LegacyRPCServer.h"

namespace velora {

LegacyTransport::LegacyTransport(std::shared_ptr<CoreManager> manager, const HelperPaths& paths,
                                 const HelperPolicy& policy, std::chrono::milliseconds replyWait) {
    auto handler = [manager](const LegacyRequest& request, const crypto::Uuid& connection,
                             std::function<void(LegacyReply)> reply) {
        // The session lasts for this call only. Ownership rests on the connection's id, so a later
        // request on the same connection can stop what an earlier one started.
        HelperSession session(manager, connection);
        HelperDispatcher::dispatch(session, request.operation, request.configuration,
                                   [reply = std::move(reply)](bool value, std::string message) {
                                       reply(LegacyReply(value, std::move(message)));
                                   });
    };
    auto disconnected = [manager](const crypto::Uuid& connection) {
        // Nobody is left to read the answer, so it is dropped.
        manager->stop(connection, [](bool, const std::string&) {});
    };
    LegacyRPCServer::Timing timing;
    timing.replyWait = replyWait;
    server_ = std::make_shared<LegacyRPCServer>(paths.legacySocket().string(), policy.allowedUID, 0,
                                                policy.clientRequirement, handler, disconnected, timing);
}

LegacyTransport::~LegacyTransport() = default;

void LegacyTransport::start() {
    server_->start();
}

void LegacyTransport::waitForReplies() {
    // Rounded up below, so the wait is not shorter than a frame's time: 0.0015 s gives 2 ms.
    const std::chrono::duration<double> frameTime{LegacyRPCChannel::Timing{}.frameRest};
    server_->waitForReplies(std::chrono::ceil<std::chrono::milliseconds>(frameTime));
}

}  // namespace velora
