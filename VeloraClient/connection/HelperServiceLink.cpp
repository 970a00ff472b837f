/*
 * Carries many calls to the helper over one local stream socket. `connect` opens the socket and
 * starts a detached reader; `send` files each completion under a fresh number and writes the
 * request, and the reader uses the number in a reply to find that completion again. The link
 * object and the reader share one `State`, whose lock guards `ended`, `nextID`, `calls` and the
 * handler.
 */
#include "VeloraClient/connection/HelperServiceLink.h"

#include <sys/socket.h>

#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/socket/FramedSocket.h"
#include "platform/socket/LocalAddress.h"
#include "platform/socket/SocketIO.h"
#include "platform/xpc/XpcReply.h"
#include "platform/xpc/XpcRequest.h"

namespace velora {

struct HelperServiceLink::State {
    State(UniqueFd socket, InvalidationHandler handler)
        : stream(std::move(socket)), onInvalidation(std::move(handler)) {}

    // Ends the link once: the waiting calls end without an answer, then the handler runs.
    void end() {
        // What is to be called is moved out under the lock and called after its release, since a
        // callback may call `send`, which takes the same lock. `ended` lets only the first caller
        // through, be it the reader or a sender whose write failed.
        std::map<std::int64_t, Completion> waiting;
        InvalidationHandler handler;
        {
            std::lock_guard guard(lock);
            if (ended) return;
            ended = true;
            waiting.swap(calls);
            handler = std::move(onInvalidation);
        }
        stream.shutdown();
        for (auto& [id, done] : waiting) done(std::nullopt);
        if (handler) handler();
    }

    static void read(const std::shared_ptr<State>& self) {
        try {
            for (;;) {
                auto reply = xpc::XpcReply::decode(self->stream.read(std::nullopt));
                if (!reply) break;
                Completion done;
                {
                    std::lock_guard guard(self->lock);
                    auto found = self->calls.find(reply->id);
                    // A reply with an unknown number is skipped and the link goes on.
                    if (found == self->calls.end()) continue;
                    done = std::move(found->second);
                    // Taken out of the map before it is called, so that `end` cannot run it a
                    // second time.
                    self->calls.erase(found);
                }
                done(Answer{reply->value, std::move(reply->message)});
            }
        } catch (const socket::FramedSocket::Error&) {
        }
        self->end();
    }

    socket::FramedSocket stream;
    std::mutex lock;
    bool ended = false;
    std::int64_t nextID = 1;
    std::map<std::int64_t, Completion> calls;
    InvalidationHandler onInvalidation;
};

std::unique_ptr<HelperServiceLink> HelperServiceLink::connect(const std::filesystem::path& endpoint,
                                                              InvalidationHandler onInvalidation) {
    // When connecting fails at any step below, the handler is not run; the null result is the only
    // sign.
    const auto address = socket::localAddress(endpoint.native());
    if (!address) return nullptr;
    auto socket = socket::makeLocalStreamSocket();
    if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0)
        return nullptr;
    std::shared_ptr<State> state;
    try {
        state = std::make_shared<State>(std::move(socket), std::move(onInvalidation));
        // The reader keeps the state alive until the link has ended.
        std::thread(State::read, state).detach();
    } catch (const socket::FramedSocket::Error&) {
        return nullptr;
    } catch (const std::system_error&) {
        return nullptr;
    }
    return std::unique_ptr<HelperServiceLink>(new HelperServiceLink(std::move(state)));
}

HelperServiceLink::~HelperServiceLink() {
    invalidate();
}

void HelperServiceLink::send(std::string_view selector, std::optional<Bytes> data, socket::Deadline deadline,
                             Completion done) {
    xpc::XpcRequest request{0, std::string(selector), std::move(data)};
    {
        std::unique_lock guard(state_->lock);
        if (state_->ended) {
            guard.unlock();
            done(std::nullopt);
            return;
        }
        // Registered before the write, because the reply can arrive before `write` returns. If the
        // write fails, `end` finds this call in the map and completes it without an answer.
        request.id = state_->nextID++;
        state_->calls.emplace(request.id, std::move(done));
    }
    try {
        state_->stream.write(request.encode(), deadline);
    } catch (const socket::FramedSocket::Error&) {
        // A frame cut short leaves the stream unusable for every call.
        state_->end();
    }
}

void HelperServiceLink::invalidate() {
    // Only the stream is shut down here; the reader notices and runs `end`. Nothing waits for
    // that, so callbacks may still run after the link object is gone.
    state_->stream.shutdown();
}

}  // namespace velora
