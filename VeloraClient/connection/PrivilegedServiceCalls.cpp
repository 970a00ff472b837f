// The start, stop and status calls of PrivilegedService and the links that carry them.
#include <utility>

#include "VeloraClient/connection/ClientResources.h"
#include "VeloraClient/connection/HelperServiceLink.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "VeloraShared/HelperConstants/SigningIdentity.h"
#include "VeloraShared/HelperProtocol/VPNHelperProtocol.h"
#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "VeloraShared/LegacyRPC/LegacyRequest.h"
#include "platform/bundle/Bundle.h"
#include "platform/codesign/InstalledProgram.h"
#include "platform/files/Files.h"
#include "platform/system/SystemVersion.h"
#include "runtime/RunInBackground.h"
#include "runtime/WorkerPool.h"

namespace velora {

namespace fs = std::filesystem;

namespace {

// Anything other than start and stop is sent as a status query, so a further selector needs its
// own line here.
LegacyOperation operationOf(std::string_view selector) {
    if (selector == VPNHelperProtocol::startWithConfiguration) return LegacyOperation::start;
    if (selector == VPNHelperProtocol::stopWithReply) return LegacyOperation::stop;
    return LegacyOperation::status;
}

}  // namespace

bool PrivilegedService::defaultUsesServiceSocket() {
    return system::isAtLeast(13, 0);
}

bool PrivilegedService::hasLink() const {
    return connection_ || legacyConnection_;
}

Task<void> PrivilegedService::start(Bytes configuration) {
    // The bytes live in this coroutine's frame, so the pointer handed down stays valid until
    // send() has finished.
    const auto [accepted, text] = co_await send(VPNHelperProtocol::startWithConfiguration, &configuration);
    if (!accepted) throw ServiceError(ServiceError::rejected, text);
}

Task<void> PrivilegedService::stop() {
    // Without a link the helper holds no core of ours: it stopped it when our last link ended.
    if (!installed() && !hasLink()) co_return;
    // With a link but no helper file the stop still goes out: connect() returns an existing link
    // before it checks anything, and legacyCall() makes an exception for a stop.
    const auto [stopped, text] = co_await send(VPNHelperProtocol::stopWithReply, nullptr);
    if (!stopped) throw ServiceError(ServiceError::rejected, text);
}

Task<VPNServiceConnection::Status> PrivilegedService::status() {
    co_return co_await send(VPNHelperProtocol::statusWithReply, nullptr);
}

Task<VPNServiceConnection::Status> PrivilegedService::send(std::string_view selector, const Bytes* configuration) {
    if (settings_.usesServiceSocket()) co_return co_await call(selector, configuration);
    // The request owns a copy of the configuration and stays in this frame while legacyCall()
    // refers to it.
    LegacyRequest request(operationOf(selector),
                          configuration ? std::optional<Bytes>(*configuration) : std::optional<Bytes>());
    co_return co_await legacyCall(request, selector == VPNHelperProtocol::stopWithReply);
}

// Also affects work still in flight. The raised counter makes a connect() or legacyCall() that is
// opening a link discard it, and the new identity keeps late callbacks and failures of the old
// link from touching a later one. Each member is emptied before its link is ended, so a nested
// call would find nothing left to end.
void PrivilegedService::disconnect() {
    ++disconnects_;
    connectionID_ = crypto::Uuid::random();
    if (auto link = std::exchange(connection_, nullptr)) link->invalidate();
    if (auto channel = std::exchange(legacyConnection_, nullptr)) channel->disconnect();
}

Task<std::string> PrivilegedService::helperCopyRequirement() {
    const fs::path helper = ClientResources::helperCopy(bundle::mainBundle()->folder());
    // Passes true where requirementOf() passes false to avoid hashing the file, so this work is
    // kept off the main executor.
    auto compute = [helper] { return SigningIdentity::requirement(helper, true); };
    co_return co_await runInBackground(std::move(compute));
}

// Reuses the current link without checking again; otherwise validates the installation, opens a
// link in the background and adopts it. Other calls can run at each suspension, so the counter and
// connection_ are both examined again before the new link is stored.
Task<std::shared_ptr<HelperServiceLink>> PrivilegedService::connect() {
    if (connection_) co_return connection_;
    validateClientContext();
    if (!installed()) throw ServiceError(ServiceError::unavailable);
    // Noted before the first suspension. If it reads 4 here and 5 once the link is open, a
    // disconnect() came in between and the link is discarded.
    const std::uint64_t disconnects = disconnects_;
    const std::string requirement = co_await helperCopyRequirement();

    // The link's identity, known to its invalidation handler before the link exists.
    const crypto::Uuid identity = crypto::Uuid::random();
    // The handler may run on another thread, so it only posts to the main executor and holds the
    // service weakly. Comparing identities there keeps the end of an old link from clearing a
    // newer one.
    auto onInvalidation = [weak = weak_from_this(), main = executor_.ref(), identity] {
        main.post([weak, identity] {
            auto self = weak.lock();
            if (self && self->connectionID_ == identity) self->connection_.reset();
        });
    };
    const fs::path folder = resolve(HelperConstants::directory);
    const fs::path endpoint = resolve(HelperConstants::xpcEndpoint);
    auto open = [folder, endpoint, requirement, onInvalidation] {
        // The peer cannot be inspected from here; a root-owned folder holding the required helper
        // can only have been filled by root, and a socket in a folder only root may change only
        // made by root.
        const auto required = codesign::Requirement::parse(requirement);
        if (!required || !codesign::openInstalledProgram(folder, "VeloraHelper", *required) ||
            !files::isProtectedFolder(endpoint.parent_path()))
            return std::shared_ptr<HelperServiceLink>();
        return std::shared_ptr<HelperServiceLink>(HelperServiceLink::connect(endpoint, onInvalidation));
    };
    std::shared_ptr<HelperServiceLink> link = co_await runInBackground(std::move(open));
    // An empty pointer covers a requirement that does not parse, a helper that does not match it
    // and a folder that is not protected; callers see one error for all three.
    if (!link) throw ServiceError(ServiceError::unavailable);
    // A link made across a disconnect() would carry requests after a stop or quit dropped ours.
    if (disconnects != disconnects_) {
        link->invalidate();
        throw ServiceError(ServiceError::unavailable);
    }
    // Two calls can both have found no link and opened one each. The first to get here keeps its
    // own; the later one ends its link and shares the first.
    if (connection_) {
        link->invalidate();
        co_return connection_;
    }
    // Identity and link are set with no suspension between them, so a posted invalidation sees
    // either both or neither.
    connectionID_ = identity;
    connection_ = link;
    co_return link;
}

Task<VPNServiceConnection::Status> PrivilegedService::call(std::string_view selector, const Bytes* configuration) {
    auto link = co_await connect();
    const crypto::Uuid noted = connectionID_;

    ReplyBox<Status> reply;
    // Starts once the link is open, so the time spent connecting does not count. Nothing here
    // cancels the timer: it also fires after an answer has come, and the code relies on the box
    // keeping its first outcome.
    executor_.after(settings_.replyLimit, [reply] { reply.fail(ServiceError(ServiceError::timeout)); });
    // Copied because the worker can still be using the bytes after a timeout has ended this call
    // and released the caller's configuration.
    std::optional<Bytes> data = configuration ? std::optional<Bytes>(*configuration) : std::nullopt;
    // Writing waits a little longer than the reply limit, so the limit above decides.
    const double writeLimit = std::chrono::duration<double>(settings_.replyLimit).count() + 1;
    // The write deadline is counted from when the worker takes up the job: with the default limit
    // of 15 seconds it lies 16 seconds after that moment.
    WorkerPool::shared().submit([link, selector = std::string(selector), data = std::move(data), reply, writeLimit] {
        link->send(selector, data, socket::uptimeNow() + writeLimit,
                   [reply](std::optional<HelperServiceLink::Answer> answer) {
                       if (answer) {
                           reply.finish(std::move(*answer));
                       } else {
                           reply.fail(ServiceError(ServiceError::unavailable));
                       }
                   });
    });

    std::optional<Status> answer;
    std::exception_ptr error;
    try {
        answer = co_await reply;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        // A timeout drops the link as well, so the next call opens a fresh one. A changed identity
        // means that the link used here was already dropped or replaced, and the present one is
        // left alone.
        if (connectionID_ == noted) disconnect();
        std::rethrow_exception(error);
    }
    co_return std::move(*answer);
}

// Gets a channel first, then makes one blocking request on a background thread. Failures leave as
// ServiceError: those already of that type pass unchanged, a timeout of the request keeps its
// meaning and the rest become unavailable.
Task<VPNServiceConnection::Status> PrivilegedService::legacyCall(const LegacyRequest& request, bool isStop) {
    try {
        // Runs for each request, even on an open channel, whereas connect() skips it once a link
        // exists.
        validateClientContext();
        // A stop goes out on an open channel even when the helper's file is gone: the core it
        // runs for us would otherwise outlive our stop.
        if (!installed() && !(isStop && legacyConnection_)) throw ServiceError(ServiceError::unavailable);
        if (!legacyConnection_) {
            const std::uint64_t disconnects = disconnects_;
            const std::string requirement = co_await helperCopyRequirement();
            const std::string path = resolve(HelperConstants::legacySocket).string();
            LegacyRPCChannel::Timing timing;
            timing.request = std::chrono::duration<double>(settings_.replyLimit).count();
            auto open = [path, requirement, timing] { return LegacyRPCChannel::connect(path, 0, requirement, timing); };
            auto channel = co_await runInBackground(std::move(open));
            // The same guard as in connect(): a channel opened across a disconnect() must not be
            // adopted.
            if (disconnects != disconnects_) {
                channel->disconnect();
                throw ServiceError(ServiceError::unavailable);
            }
            // Another call may have stored its channel during the suspension; that one is kept and
            // used below.
            if (legacyConnection_) {
                channel->disconnect();
            } else {
                legacyConnection_ = std::move(channel);
            }
        }
    } catch (const ServiceError&) {
        throw;
    } catch (...) {
        throw ServiceError(ServiceError::unavailable);
    }

    // The copy keeps the channel alive for the background request even if disconnect() empties the
    // member meanwhile.
    auto channel = legacyConnection_;
    const crypto::Uuid noted = connectionID_;
    std::optional<LegacyReply> reply;
    std::exception_ptr error;
    try {
        auto exchange = [channel, request] { return channel->request(request); };
        reply = co_await runInBackground(std::move(exchange));
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return Status{reply->value, std::move(reply->message)};
    // Drops the channel only if it is still the one this request used, so a late failure cannot
    // end a newer connection.
    if (connectionID_ == noted) disconnect();
    try {
        std::rethrow_exception(error);
    } catch (const LegacyRPCError& failure) {
        // An exception thrown inside a handler is not caught by the handlers beside it, so the
        // timeout leaves this function as it is. Other values fall through to the final throw.
        if (failure.value() == LegacyRPCError::timeout) throw ServiceError(ServiceError::timeout);
    } catch (...) {
    }
    throw ServiceError(ServiceError::unavailable);
}

}  // namespace velora
