#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"

namespace velora::testing {

// The events a store recorded, in order, with their fields.
struct RecordedEvents {
    std::vector<std::pair<std::string, DiagnosticLog::Fields>> events;

    auto recorder() {
        return [this](std::string_view event, DiagnosticLog::Fields fields) {
            events.emplace_back(std::string(event), std::move(fields));
        };
    }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& [name, fields] : events) result.push_back(name);
        return result;
    }
    // The value of `field` in the last event named `event`, or "" when there is none.
    std::string field(std::string_view event, std::string_view field) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
            if (it->first != event) continue;
            for (const auto& [name, value] : it->second) {
                if (name == field) return value;
            }
        }
        return "";
    }
};

}  // namespace velora::testing
