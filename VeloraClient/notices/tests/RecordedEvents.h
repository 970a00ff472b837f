#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"

namespace velora::testing {

// The events a notice recorded, in order, with their fields; recorded from any thread.
class RecordedEvents {
public:
    using Event = std::pair<std::string, DiagnosticLog::Fields>;

    auto recorder() {
        return [this](std::string_view event, DiagnosticLog::Fields fields) {
            const std::lock_guard guard(mutex_);
            events_.emplace_back(std::string(event), std::move(fields));
        };
    }
    std::vector<Event> events() const {
        const std::lock_guard guard(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace velora::testing
