#pragma once

#include "VeloraHelper/CoreStartPlan.h"
#include "platform/process/Process.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace velora {

// One start, from the client's call to its answer: what the configuration asks for, the core
// prepared for it, when that core was launched, and the client's reply, which is answered once.
class StartAttempt {
public:
    using Reply = std::function<void(bool, std::string)>;

    explicit StartAttempt(Reply reply) : reply_(std::move(reply)) {}

    CoreStartPlan plan;
    std::shared_ptr<process::Process> core;  // none until it is prepared
    std::chrono::steady_clock::time_point launchedAt;

    // Seconds since the launch.
    double elapsed() const {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - launchedAt).count();
    }

    // Only the first answer reaches the client.
    void answer(bool value, const std::string& text) {
        if (auto reply = std::exchange(reply_, nullptr)) reply(value, text);
    }

private:
    Reply reply_;
};

}  // namespace velora
