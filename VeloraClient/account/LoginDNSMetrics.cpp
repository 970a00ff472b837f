/*
 * Reduces a transfer's metrics to one flag, written and read under a mutex.
 */
#include "VeloraClient/account/LoginDNSMetrics.h"

#include <algorithm>

namespace velora {

bool LoginDNSMetrics::timedOutBeforeConnection() const {
    std::lock_guard guard(lock_);
    return beforeConnection_;
}

void LoginDNSMetrics::didFinishCollecting(const http::TaskMetrics& metrics) const {
    // all_of holds for an empty list, so a transfer with no transactions and no bytes sent counts
    // as ended before a connection.
    const bool before = metrics.countOfBytesSent == 0 &&
                        std::ranges::all_of(metrics.transactions, [](const http::TaskMetrics::Transaction& t) {
                            return !t.domainLookupEnd && !t.connectStart && !t.requestStart && !t.reusedConnection;
                        });
    std::lock_guard guard(lock_);
    beforeConnection_ = before;
}

}  // namespace velora
