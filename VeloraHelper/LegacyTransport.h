#pragma once

#include "VeloraHelper/CoreManager.h"
#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperPolicy.h"

#include <chrono>
#include <memory>

namespace velora {

class LegacyRPCServer;

// The local socket transport of systems before 13.0: requests map onto the manager exactly as the
// service sessions' calls do, each connection's id owning what it starts, and a connection's end
// stopping its core.
class LegacyTransport {
public:
    LegacyTransport(std::shared_ptr<CoreManager> manager, const HelperPaths& paths, const HelperPolicy& policy,
                    std::chrono::milliseconds replyWait);
    ~LegacyTransport();

    // Throws the server's error when the socket cannot be set up.
    void start();
    // Waits until the answers already given have gone out (each has a frame time at most).
    void waitForReplies();

private:
    std::shared_ptr<LegacyRPCServer> server_;
};

}  // namespace velora
