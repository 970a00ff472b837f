/*
 * Pairs each way a start can fail with the text for the client, and derives what must follow from
 * the kind alone. The factories fix kind and text together; the three predicates read nothing but
 * the kind, so they can be asked in any order.
 */
#include "VeloraHelper/StartFailure.h"

#include "VeloraHelper/HelperTexts.h"

namespace velora {

StartFailure StartFailure::refused() {
    return {Kind::refused, HelperTexts::configuration};
}

StartFailure StartFailure::portInUse(const std::vector<LocalListenerReadiness::Listener>& taken) {
    return {Kind::portInUse, HelperTexts::portInUse(taken)};
}

StartFailure StartFailure::launchFailed(int code) {
    return {Kind::launchFailed, HelperTexts::launchFailed(code)};
}

StartFailure StartFailure::endedBeforeReady(const std::string& exit, long long elapsedMilliseconds) {
    return {Kind::endedBeforeReady, HelperTexts::endedBeforeReady(exit, elapsedMilliseconds)};
}

StartFailure StartFailure::readinessTimedOut(const std::vector<LocalListenerReadiness::Listener>& pending,
                                             long long elapsedMilliseconds) {
    return {Kind::readinessTimedOut, HelperTexts::readinessTimedOut(pending, elapsedMilliseconds)};
}

StartFailure StartFailure::tunnelDNS() {
    return {Kind::tunnelDNS, HelperTexts::tunnelDNS};
}

StartFailure StartFailure::systemProxy() {
    return {Kind::systemProxy, HelperTexts::systemProxy};
}

// Never true together with cleansUp. portInUse and endedBeforeReady get false from both, so
// neither step is asked for after them.
bool StartFailure::endsCore() const {
    return kind_ == Kind::readinessTimedOut || kind_ == Kind::tunnelDNS || kind_ == Kind::systemProxy;
}

bool StartFailure::cleansUp() const {
    return kind_ == Kind::refused || kind_ == Kind::launchFailed;
}

bool StartFailure::isLogged() const {
    // Without a default label, a compiler that warns about unhandled enumerators points out a new
    // kind, which would otherwise drop to the false below.
    switch (kind_) {
        case Kind::portInUse:
        case Kind::launchFailed:
        case Kind::endedBeforeReady:
        case Kind::readinessTimedOut:
            return true;
        case Kind::refused:
        case Kind::tunnelDNS:
        case Kind::systemProxy:
            return false;
    }
    return false;
}

}  // namespace velora
