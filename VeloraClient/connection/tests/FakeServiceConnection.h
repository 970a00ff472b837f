#pragma once

#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/connection/VPNServiceConnection.h"
#include "runtime/ReplyBox.h"

namespace velora::testing {

// A helper client whose every call is scripted: an answer, an error, or a suspension that the test
// releases. Calls are recorded in order by name.
class FakeServiceConnection : public VPNServiceConnection {
public:
    struct Step {
        std::optional<std::exception_ptr> error;
        bool hold = false;
        Status status{true, "2"};
    };

    static Step answer(bool running, std::string text = "2") { return Step{std::nullopt, false, {running, text}}; }
    static Step failure(std::exception_ptr error) { return Step{error, false, {}}; }
    template <class E>
    static Step failure(E error) {
        return failure(std::make_exception_ptr(std::move(error)));
    }
    static Step held() { return Step{std::nullopt, true, {}}; }

    bool installed() const override { return installedValue; }
    void refresh() override;
    void validateClientContext() override;
    Task<void> install() override;
    Task<void> start(Bytes configuration) override;
    Task<void> stop() override;
    Task<Status> status() override;
    void disconnect() override;

    // Scripts the next calls of `operation` ("install", "start", "stop", "status"); unscripted
    // calls succeed (status: running).
    void script(const std::string& operation, Step step) { scripts_[operation].push_back(std::move(step)); }
    enum class Held { oldest, newest };
    // Finishes the oldest (or the newest) suspended call of `operation`.
    void release(const std::string& operation, Status status = {true, "2"}, Held which = Held::oldest);
    void releaseFailure(const std::string& operation, std::exception_ptr error);
    std::size_t heldCount(const std::string& operation) const;
    std::size_t count(const std::string& operation) const;

    bool installedValue = true;
    // installed() after a successful install().
    bool installedAfterInstall = true;
    std::optional<std::exception_ptr> validationError;
    // Outcomes of the next consistency checks, before validationError applies.
    std::deque<std::optional<std::exception_ptr>> validations;
    std::vector<std::string> calls;
    std::vector<Bytes> startedConfigurations;

private:
    Task<Status> perform(const std::string& operation);

    std::map<std::string, std::deque<Step>> scripts_;
    std::map<std::string, std::deque<ReplyBox<Status>>> held_;
};

}  // namespace velora::testing
