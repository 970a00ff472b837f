#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

// Whether the core's loopback listeners accept connections, and the start-up verdict.
namespace velora::LocalListenerReadiness {

inline constexpr double startupTimeout = 8.0;  // seconds

struct Listener {
    std::string role;
    std::int64_t port;

    // "role:port", as the daemon's failure texts list listeners.
    std::string description() const { return role + ":" + std::to_string(port); }

    friend bool operator==(const Listener&, const Listener&) = default;
};

// timedOut carries the listeners still missing, in the order given.
class StartupState {
public:
    struct TimedOut {
        std::vector<Listener> pending;
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    struct Waiting {
        friend bool operator==(const Waiting&, const Waiting&) = default;
    };
    struct Ready {
        friend bool operator==(const Ready&, const Ready&) = default;
    };

    static StartupState timedOut(std::vector<Listener> pending) { return StartupState(TimedOut{std::move(pending)}); }
    static StartupState waiting() { return StartupState(Waiting{}); }
    static StartupState ready() { return StartupState(Ready{}); }

    bool isTimedOut() const { return std::holds_alternative<TimedOut>(value_); }
    bool isWaiting() const { return std::holds_alternative<Waiting>(value_); }
    bool isReady() const { return std::holds_alternative<Ready>(value_); }
    // The missing listeners of a timed-out state; empty otherwise.
    const std::vector<Listener>& pending() const;

    friend bool operator==(const StartupState&, const StartupState&) = default;

private:
    explicit StartupState(std::variant<TimedOut, Waiting, Ready> value) : value_(std::move(value)) {}
    std::variant<TimedOut, Waiting, Ready> value_;
};

// A non-blocking TCP connect to 127.0.0.1:port that waits at most 20 ms; false at once for a
// port outside 1...65535.
bool isListening(std::int64_t port);

// Probes every listener once, in order: none missing is ready (also for an empty list); else
// elapsed >= limit (or NaN) is timedOut with the missing ones; else waiting.
StartupState startupState(const std::vector<Listener>& listeners, double elapsed,
                          const std::function<bool(std::int64_t)>& listening = isListening,
                          double limit = startupTimeout);

}  // namespace velora::LocalListenerReadiness
