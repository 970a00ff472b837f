/*
 * Adds up seconds and call counts for named parts, mirrors the totals to a JSON file, and wraps a
 * helper connection so that awaiting its start, stop or status feeds them. The wrapper and its
 * measured tasks point back at the RunTimings that made them, so that object must outlive both.
 */
#include "VeloraClient/self-verification/tests/RunTimings.h"

#include <fstream>
#include <nlohmann/json.hpp>

namespace velora::testing {
namespace {

class TimedHelper : public VPNServiceConnection {
public:
    TimedHelper(RunTimings& timings, std::shared_ptr<VPNServiceConnection> inner)
        : timings_(timings), inner_(std::move(inner)) {}

    bool installed() const override { return inner_->installed(); }
    void refresh() override { inner_->refresh(); }
    void validateClientContext() override { inner_->validateClientContext(); }
    Task<void> install() override { return inner_->install(); }
    Task<void> start(Bytes configuration) override {
        // The inner call is made while the arguments are evaluated, before measure() starts its
        // clock.
        return RunTimings::measure(&timings_, "helper", inner_->start(std::move(configuration)));
    }
    Task<void> stop() override { return RunTimings::measure(&timings_, "helper", inner_->stop()); }
    Task<Status> status() override { return RunTimings::measure(&timings_, "helper", inner_->status()); }
    void disconnect() override { inner_->disconnect(); }

private:
    RunTimings& timings_;
    std::shared_ptr<VPNServiceConnection> inner_;
};

}  // namespace

void RunTimings::add(const std::string& part, std::chrono::steady_clock::duration spent) {
    // A new part starts at zero, so helper calls of 1.5 s and 0.5 s leave 2.0 seconds and 2 calls.
    auto& [seconds, calls] = parts_[part];
    seconds += std::chrono::duration<double>(spent).count();
    ++calls;
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [name, value] : parts_) json[name] = {{"seconds", value.first}, {"calls", value.second}};
    // The temporary stream closes at the end of this statement, so the data is handed over before
    // add() returns.
    std::ofstream(file_, std::ios::trunc) << json.dump();
}

std::shared_ptr<VPNServiceConnection> RunTimings::timedHelper(std::shared_ptr<VPNServiceConnection> helper) {
    return std::make_shared<TimedHelper>(*this, std::move(helper));
}

}  // namespace velora::testing
