/*
 * Plays back scripted outcomes and logs each call by name. The asynchronous calls go through
 * perform(), which takes the next step queued for that name and then answers, throws or suspends.
 * A suspended call waits in held_ until release() or releaseFailure() finishes it.
 */
#include "VeloraClient/connection/tests/FakeServiceConnection.h"

#include <algorithm>

namespace velora::testing {

void FakeServiceConnection::refresh() {
    calls.push_back("refresh");
}

void FakeServiceConnection::validateClientContext() {
    calls.push_back("validate");
    // Queued outcomes are used up first, and an empty one is a pass that also skips
    // validationError: with {nullopt, error} the first check passes and the second throws.
    if (!validations.empty()) {
        auto outcome = validations.front();
        validations.pop_front();
        if (outcome) std::rethrow_exception(*outcome);
        return;
    }
    if (validationError) std::rethrow_exception(*validationError);
}

Task<void> FakeServiceConnection::install() {
    co_await perform("install");
    // A scripted failure throws above, so the flag changes only after a successful install.
    installedValue = installedAfterInstall;
}

Task<void> FakeServiceConnection::start(Bytes configuration) {
    // Recorded before the step plays, so the configuration is kept even when the start fails or is
    // held.
    startedConfigurations.push_back(std::move(configuration));
    co_await perform("start");
}

Task<void> FakeServiceConnection::stop() {
    co_await perform("stop");
}

Task<VPNServiceConnection::Status> FakeServiceConnection::status() {
    co_return co_await perform("status");
}

void FakeServiceConnection::disconnect() {
    calls.push_back("disconnect");
}

Task<VPNServiceConnection::Status> FakeServiceConnection::perform(const std::string& operation) {
    calls.push_back(operation);
    Step step;
    if (auto& queue = scripts_[operation]; !queue.empty()) {
        step = std::move(queue.front());
        queue.pop_front();
    }
    if (step.hold) {
        ReplyBox<Status> box;
        held_[operation].push_back(box);
        co_return co_await box;
    }
    if (step.error) std::rethrow_exception(*step.error);
    co_return step.status;
}

void FakeServiceConnection::release(const std::string& operation, Status status, Held which) {
    // A call of this operation must be held: at() throws for a name that was never held.
    auto& queue = held_.at(operation);
    auto box = which == Held::oldest ? queue.front() : queue.back();
    if (which == Held::oldest) {
        queue.pop_front();
    } else {
        queue.pop_back();
    }
    // The box has left the queue by now, so code resumed by it already sees the lower heldCount().
    box.finish(std::move(status));
}

void FakeServiceConnection::releaseFailure(const std::string& operation, std::exception_ptr error) {
    auto box = held_.at(operation).front();
    held_.at(operation).pop_front();
    box.fail(std::move(error));
}

std::size_t FakeServiceConnection::heldCount(const std::string& operation) const {
    auto found = held_.find(operation);
    return found == held_.end() ? 0 : found->second.size();
}

std::size_t FakeServiceConnection::count(const std::string& operation) const {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), operation));
}

}  // namespace velora::testing
