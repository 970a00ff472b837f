#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace velora::http {

// What a transfer got as far as, for a delegate that judges a failure afterwards. Each request
// sent (the first one and every redirect followed) is one transaction; a phase never reached has
// no time.
struct TaskMetrics {
    struct Transaction {
        // Times since the transaction began.
        std::optional<std::chrono::microseconds> domainLookupEnd{};
        std::optional<std::chrono::microseconds> connectStart{};
        std::optional<std::chrono::microseconds> requestStart{};
        // Every transfer opens its own connection, so this stays false on this platform.
        bool reusedConnection = false;
    };

    std::int64_t countOfBytesSent = 0;
    std::vector<Transaction> transactions{};
};

}  // namespace velora::http
