#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>

#include "VeloraShared/LegacyRPC/LegacyRPCChannel.h"
#include "VeloraShared/LegacyRPC/LegacyReply.h"
#include "VeloraShared/LegacyRPC/LegacyRequest.h"
#include "platform/codesign/Requirement.h"
#include "platform/crypto/Uuid.h"
#include "runtime/UniqueFd.h"

namespace velora {

// The helper daemon's end of the socket transport: owns the socket file, serves at most eight
// connections at a time, proves each client's user and code before reading anything from it, and
// turns every valid request into one call of the handler, whose first answer goes back as the reply.
//
// Each connection is served on a thread of its own; the accept thread and every serving thread hold
// a reference to the server, so it lives while they run.
class LegacyRPCServer : public std::enable_shared_from_this<LegacyRPCServer> {
public:
    using ClientID = crypto::Uuid;
    using Reply = std::function<void(LegacyReply)>;
    // Called on the connection's thread, one request at a time per connection. It should hand the
    // work off and return: the wait for its answer starts when it returns. `reply` may be called
    // from any thread; only its first call within the wait counts.
    using Handler = std::function<void(const LegacyRequest&, const ClientID&, Reply)>;
    // Called once when an authenticated connection ends, after its channel left `channels`.
    using DisconnectHandler = std::function<void(const ClientID&)>;

    static constexpr std::ptrdiff_t maxConnections = 8;
    static constexpr int backlog = 8;

    struct Timing {
        std::chrono::milliseconds replyWait{14'000};     // the handler's answer
        LegacyRPCChannel::Timing channel{};              // frames: the rest of a request, sending a reply
        std::chrono::milliseconds acceptRetryPause{50};  // after a failed accept
    };

    // Checks nothing and opens nothing. Create it with std::make_shared: start() needs shared
    // ownership.
    LegacyRPCServer(std::string path, uid_t uid, uid_t parentUID, std::string requirement, Handler handler,
                    DisconnectHandler onDisconnect);
    LegacyRPCServer(std::string path, uid_t uid, uid_t parentUID, std::string requirement, Handler handler,
                    DisconnectHandler onDisconnect, Timing timing);

    // Checks the socket's folder (owned by parentUID, not writable by group or others) and any old
    // file at the path (a socket of root or uid, removed), then binds, hands the file to uid with
    // mode 0600, listens and starts accepting. Throws LegacyRPCError: identity for the checks, io
    // for the rest.
    void start();
    // Ends accepting and drops every connection in service. The socket file stays.
    void stop();
    // Waits until every answer a handler gave has been sent, or has failed to go out with its
    // connection, for at most `limit`; true when none is left. Whoever ends the process right after
    // answering calls it first, so the answers it gave reach their clients.
    bool waitForReplies(std::chrono::milliseconds limit);

private:
    void acceptLoop(UniqueFd listener);
    void serve(UniqueFd connection);
    void serveRequests(LegacyRPCChannel& channel, const ClientID& clientID);
    void replySettled();

    const std::string path_;
    const uid_t uid_;
    const uid_t parentUID_;
    const std::optional<codesign::Requirement> requirement_;  // read once; none: nothing satisfies it
    const Handler handler_;
    const DisconnectHandler onDisconnect_;
    const Timing timing_;

    std::mutex lock_;  // guards listener_, running_ and channels_; never held across waits or callbacks
    int listener_ = -1;
    bool running_ = false;
    std::map<ClientID, std::shared_ptr<LegacyRPCChannel>> channels_;
    std::counting_semaphore<maxConnections> slots_{maxConnections};

    std::mutex repliesLock_;  // guards unsentReplies_
    std::condition_variable repliesSettled_;
    int unsentReplies_ = 0;  // answers handed over whose frame is not yet out
};

}  // namespace velora
