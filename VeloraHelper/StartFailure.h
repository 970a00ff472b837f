#pragma once

#include "VeloraShared/LocalListenerReadiness/LocalListenerReadiness.h"

#include <string>
#include <vector>

namespace velora {

// How one start ended without a ready core: the text the client gets (and `lastError` keeps), and
// what the failure still has to do before that answer goes out.
class StartFailure {
public:
    enum class Kind { refused, portInUse, launchFailed, endedBeforeReady, readinessTimedOut, tunnelDNS, systemProxy };

    static StartFailure refused();
    static StartFailure portInUse(const std::vector<LocalListenerReadiness::Listener>& taken);
    static StartFailure launchFailed(int code);
    // `exit` is the termination status, or "unknown" while the core still runs.
    static StartFailure endedBeforeReady(const std::string& exit, long long elapsedMilliseconds);
    static StartFailure readinessTimedOut(const std::vector<LocalListenerReadiness::Listener>& pending,
                                          long long elapsedMilliseconds);
    static StartFailure tunnelDNS();
    static StartFailure systemProxy();

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }

    // A core that still runs is ended first; its exit then cleans up.
    bool endsCore() const;
    // Nothing else will clean up after it (no core was launched, or launching it failed).
    bool cleansUp() const;
    // Only the start-up failures proper leave a "CoreStartup" line; a refusal and a failed tunnel
    // DNS or system proxy are told to the client alone.
    bool isLogged() const;

private:
    StartFailure(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

    Kind kind_;
    std::string message_;
};

}  // namespace velora
