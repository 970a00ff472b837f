#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "VeloraClient/connection/VPNServiceConnection.h"
#include "runtime/Task.h"

namespace velora::testing {

// Where the time of one run of the client under test goes: the seconds spent awaiting each named
// part (the helper's calls, the route lookups, the transfers...), rewritten to a JSON file after
// every call so that it survives the run's immediate exit. Main thread only.
class RunTimings {
public:
    explicit RunTimings(std::filesystem::path file) : file_(std::move(file)) {}

    void add(const std::string& part, std::chrono::steady_clock::duration spent);

    // Awaits `task`, counting its time as `part`, also when it throws.
    template <class T>
    static Task<T> measure(RunTimings* timings, std::string part, Task<T> task) {
        struct Record {
            RunTimings* timings;
            std::string part;
            std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
            ~Record() { timings->add(part, std::chrono::steady_clock::now() - started); }
        } record{timings, std::move(part)};
        co_return co_await std::move(task);
    }

    template <class T, class... Args>
    std::function<Task<T>(Args...)> timed(std::string part, std::function<Task<T>(Args...)> call) {
        return [this, part, call](Args... arguments) { return measure(this, part, call(std::move(arguments)...)); };
    }

    // The helper client with its start, stop and status calls counted as the part "helper".
    std::shared_ptr<VPNServiceConnection> timedHelper(std::shared_ptr<VPNServiceConnection> helper);

private:
    std::filesystem::path file_;
    std::map<std::string, std::pair<double, int>> parts_;
};

}  // namespace velora::testing
