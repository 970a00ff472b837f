/*
 * Listens on a socket file and serves each accepted client on its own detached thread. start()
 * checks the folder, replaces an old socket and launches acceptLoop(), which takes a slot per
 * connection and passes it to serve(); that authenticates the client, registers its channel and
 * loops in serveRequests() until something throws. lock_ ties running_, listener_ and channels_
 * together so that stop() reaches every registered connection. A separate lock counts answers not
 * yet sent, which waitForReplies() watches.
 */
#include "VeloraShared/LegacyRPC/LegacyRPCServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "VeloraShared/LegacyRPC/LegacyRPCError.h"
#include "VeloraShared/LegacyRPC/LegacyReplyBox.h"
#include "platform/socket/ListeningSocket.h"

namespace velora {

namespace {

[[noreturn]] void failServer(LegacyRPCError::Case value) {
    throw LegacyRPCError(value);
}

}  // namespace

LegacyRPCServer::LegacyRPCServer(std::string path, uid_t uid, uid_t parentUID, std::string requirement, Handler handler,
                                 DisconnectHandler onDisconnect)
    : LegacyRPCServer(std::move(path), uid, parentUID, std::move(requirement), std::move(handler),
                      std::move(onDisconnect), Timing{}) {}

LegacyRPCServer::LegacyRPCServer(std::string path, uid_t uid, uid_t parentUID, std::string requirement, Handler handler,
                                 DisconnectHandler onDisconnect, Timing timing)
    : path_(std::move(path)),
      uid_(uid),
      parentUID_(parentUID),
      requirement_(codesign::Requirement::parse(requirement)),
      handler_(std::move(handler)),
      onDisconnect_(std::move(onDisconnect)),
      timing_(timing) {}

void LegacyRPCServer::start() {
    struct stat status {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused. The mask
    // 022 picks the write bits of group and others: mode 0755 passes, 0775 leaves 020 and fails.
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (::lstat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != parentUID_ ||
        (status.st_mode & 022) != 0) {
        failServer(LegacyRPCError::identity);
    }
    // A missing file is fine and skips this block. Anything but a socket is refused rather than
    // deleted.
    if (::lstat(path_.c_str(), &status) == 0) {
        if (!S_ISSOCK(status.st_mode) || (status.st_uid != 0 && status.st_uid != uid_) ||
            ::unlink(path_.c_str()) != 0) {
            failServer(LegacyRPCError::identity);
        }
    }

    UniqueFd listener;
    try {
        listener = socket::listenAt(path_, uid_, 0600, backlog);
    } catch (const std::system_error&) {
        failServer(LegacyRPCError::io);
    }

    {
        // running_ must be true before the thread starts, or acceptLoop() would see false and
        // leave at once. listener_ is only a copy of the number; the thread owns the descriptor.
        const std::scoped_lock guard(lock_);
        listener_ = listener.get();
        running_ = true;
    }
    std::thread([self = shared_from_this(), listener = std::move(listener)]() mutable {
        self->acceptLoop(std::move(listener));
    }).detach();
}

void LegacyRPCServer::stop() {
    // The channels are copied so that disconnect() runs without lock_, and the copies keep them
    // alive if serve() erases them meanwhile.
    std::vector<std::shared_ptr<LegacyRPCChannel>> open;
    {
        const std::scoped_lock guard(lock_);
        // Cleared before the shutdown wakes accept, so the loop can tell a stop from a passing
        // failure.
        running_ = false;
        // Under the lock, so that the accept thread cannot close the descriptor in between and
        // leave its number to someone else.
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        for (const auto& [clientID, channel] : channels_) open.push_back(channel);
    }
    for (const auto& channel : open) channel->disconnect();
}

void LegacyRPCServer::acceptLoop(UniqueFd listener) {
    for (;;) {
        {
            const std::scoped_lock guard(lock_);
            if (!running_) break;
        }
        UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection) {
            // Saved at once, since taking the lock may change errno.
            const int error = errno;
            {
                const std::scoped_lock guard(lock_);
                if (!running_) break;
            }
            // Out of descriptors or memory, or a client gone before it was taken: accepting goes
            // on, after a pause that lets resources come back instead of spinning.
            if (error != EINTR) std::this_thread::sleep_for(timing_.acceptRetryPause);
            continue;
        }
        // A client beyond the limit is closed at once, before anything is read or written.
        if (!slots_.try_acquire()) continue;
        // The slot is given back exactly once: by the serving thread when it ends, or by the catch
        // if no thread could be started.
        try {
            std::thread([self = shared_from_this(), connection = std::move(connection)]() mutable {
                self->serve(std::move(connection));
                self->slots_.release();
            }).detach();
        } catch (const std::system_error&) {
            slots_.release();
        }
    }
    const std::scoped_lock guard(lock_);
    // Lets a later stop() see that there is no listener left to shut down.
    listener_ = -1;
    listener.reset();
}

void LegacyRPCServer::serve(UniqueFd connection) {
    std::shared_ptr<LegacyRPCChannel> channel;
    try {
        channel = std::make_shared<LegacyRPCChannel>(std::move(connection), timing_.channel);
    } catch (const LegacyRPCError&) {
        return;
    }
    const ClientID clientID = ClientID::random();

    // Stays false when the identity check fails, so onDisconnect_ is not called for a client that
    // was never accepted.
    bool announced = false;
    try {
        channel->authenticate(uid_, requirement_);
        announced = true;
        bool serving = false;
        {
            // Checking running_ and registering happen under one lock: either stop() finds the
            // channel in the map, or this thread sees the stop and serves nothing.
            const std::scoped_lock guard(lock_);
            if (running_) {
                channels_.emplace(clientID, channel);
                serving = true;
            }
        }
        if (serving) serveRequests(*channel, clientID);
    } catch (...) {
        // Whatever ended the connection (the client leaving, a bad frame, a late answer, a failed
        // check) ends it silently: the client sees its connection closed.
    }

    // A second disconnect after stop() does nothing, and so does erasing an ID that was never
    // added.
    channel->disconnect();
    {
        const std::scoped_lock guard(lock_);
        channels_.erase(clientID);
    }
    if (announced) onDisconnect_(clientID);
}

void LegacyRPCServer::serveRequests(LegacyRPCChannel& channel, const ClientID& clientID) {
    for (;;) {
        const auto request = channel.receive<LegacyRequest>(std::nullopt);
        if (!request.hasValidShape()) throw LegacyRPCError(LegacyRPCError::invalidFrame);
        // Shared with the reply function, which the handler may still hold after this loop has
        // given up.
        auto box = std::make_shared<LegacyReplyBox>(timing_.replyWait);
        handler_(request, clientID, [box, weak = weak_from_this()](LegacyReply reply) {
            auto self = weak.lock();
            if (!self) return;
            {
                // Counted before complete() wakes the waiter; otherwise the frame could go out and
                // be settled first, and waitForReplies() could see zero while an answer is
                // pending.
                const std::scoped_lock guard(self->repliesLock_);
                ++self->unsentReplies_;
            }
            if (!box->complete(std::move(reply))) self->replySettled();  // the wait is over: nobody sends it
        });
        // A timeout throws out of the loop and ends the connection. No answer was counted then; a
        // late one counts and settles itself above.
        const LegacyReply reply = box->wait();
        // Settled whether the frame goes out or the connection fails under it.
        try {
            channel.send(reply, std::nullopt);
        } catch (...) {
            replySettled();
            throw;
        }
        replySettled();
    }
}

void LegacyRPCServer::replySettled() {
    {
        const std::scoped_lock guard(repliesLock_);
        --unsentReplies_;
    }
    repliesSettled_.notify_all();
}

// Returns at once when the count is zero. A request whose handler has not answered yet is not
// counted, so it is not waited for.
bool LegacyRPCServer::waitForReplies(std::chrono::milliseconds limit) {
    std::unique_lock guard(repliesLock_);
    return repliesSettled_.wait_for(guard, limit, [this] { return unsentReplies_ == 0; });
}

}  // namespace velora
