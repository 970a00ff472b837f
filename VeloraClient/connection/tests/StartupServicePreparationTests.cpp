/*
 * Drives StartupServicePreparation against a scripted FakeServiceConnection and compares its
 * answer, the events it records and the calls the service receives. A test arranges the fake, then
 * calls the fixture's prepare(), which spawns the coroutine on a ManualExecutor and runs it until
 * nothing is ready. The table tests make a new service and a new preparation for each row, because
 * a finished preparation keeps its answer and would not run again.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/connection/StartupServicePreparation.h"
#include "VeloraClient/connection/tests/FakeServiceConnection.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"

namespace velora {
namespace {

using ::testing::ElementsAre;
using testing::FakeServiceConnection;
using Recorded = std::pair<std::string, DiagnosticLog::Fields>;

std::exception_ptr serviceError(ServiceError::Case value) {
    return std::make_exception_ptr(ServiceError(value));
}
Recorded plain(std::string name) {
    return {std::move(name), {}};
}
Recorded withError(std::string name, std::string code) {
    return {std::move(name), {{"error", std::move(code)}}};
}

class StartupServicePreparationTest : public ::testing::Test {
public:
    // Gives nullopt when the preparation is still suspended once the executor is idle, for example
    // on a held install; a finished one gives its true or false.
    std::optional<bool> prepare() {
        // Shared: a held preparation answers after this call has returned.
        auto answer = std::make_shared<std::optional<bool>>();
        spawn(executor, [this, answer]() -> Task<void> { *answer = co_await preparation.prepare(); });
        executor.runUntilIdle();
        return *answer;
    }

    ManualExecutor executor;
    std::shared_ptr<FakeServiceConnection> service = std::make_shared<FakeServiceConnection>();
    std::vector<Recorded> events;
    // Has to stay below `service`: members are initialised in declaration order, so further up it
    // would be handed a pointer that is not yet set. The callback writes to `events` through
    // `this`.
    StartupServicePreparation preparation{service, [this](std::string_view name, DiagnosticLog::Fields fields) {
                                              events.emplace_back(std::string(name), std::move(fields));
                                          }};
};

TEST_F(StartupServicePreparationTest, AReadyHelperNeedsNoInstallationAndTheAnswerIsKept) {
    EXPECT_EQ(prepare(), true);
    EXPECT_THAT(events, ElementsAre(plain("service.startupReady")));
    EXPECT_THAT(service->calls, ElementsAre("refresh", "validate", "status"));
    // Emptying both lists lets the second call prove that it adds nothing: the kept answer is
    // returned without asking the service again.
    events.clear();
    service->calls.clear();
    EXPECT_EQ(prepare(), true);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(service->calls.empty());
}

TEST_F(StartupServicePreparationTest, EachRoadIntoTheInstallation) {
    struct Case {
        const char* name;
        std::function<void(FakeServiceConnection&)> arrange;
        std::vector<Recorded> expected;
    };
    const Case cases[] = {
        {"not installed",
         [](FakeServiceConnection& s) { s.installedValue = false; },
         {plain("service.startupInstall"), plain("service.startupInstallSucceeded")}},
        {"rebuilt application",
         [](FakeServiceConnection& s) {
             // One entry for each validation, in order: the mismatch starts the installation, and
             // the empty entry lets the check after it pass.
             s.validations = {serviceError(ServiceError::needsRepair), std::nullopt};
         },
         {plain("service.startupMismatch"), plain("service.startupInstall"), plain("service.startupInstallSucceeded")}},
        {"status times out",
         [](FakeServiceConnection& s) {
             // The failure covers only the first status call. The status asked for after the
             // installation succeeds, otherwise this row would end in false.
             s.script("status", FakeServiceConnection::failure(ServiceError(ServiceError::timeout)));
         },
         {withError("service.startupUnreachable", "VeloraClient.ServiceError:5"), plain("service.startupInstall"),
          plain("service.startupInstallSucceeded")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<FakeServiceConnection>();
        events.clear();
        // The new preparation must be given this row's service; the old object would still hold
        // the previous one and its answer.
        preparation = StartupServicePreparation(service, [this](std::string_view name, DiagnosticLog::Fields fields) {
            events.emplace_back(std::string(name), std::move(fields));
        });
        c.arrange(*service);
        EXPECT_EQ(prepare(), true);
        EXPECT_EQ(events, c.expected);
        EXPECT_EQ(service->count("install"), 1u);
    }
}

TEST_F(StartupServicePreparationTest, FailuresAfterTheInstallationAreRecordedOnce) {
    struct Case {
        const char* name;
        std::function<void(FakeServiceConnection&)> arrange;
        std::string code;
    };
    const Case cases[] = {
        {"installation refused",
         [](FakeServiceConnection& s) {
             // The installation itself fails here, so its own error code, 3, is the one recorded.
             s.script("install", FakeServiceConnection::failure(ServiceError(ServiceError::install)));
         },
         "VeloraClient.ServiceError:3"},
        {"helper still missing", [](FakeServiceConnection& s) { s.installedAfterInstall = false; },
         "VeloraClient.ServiceError:4"},
        {"still a mismatch",
         [](FakeServiceConnection& s) {
             // The first validation passes, so no service.startupMismatch is recorded; the second,
             // after the installation, fails and gives code 2.
             s.validations = {std::nullopt, serviceError(ServiceError::needsRepair)};
         },
         "VeloraClient.ServiceError:2"},
        {"no answer after it",
         [](FakeServiceConnection& s) {
             // With the helper not installed, status is first asked after the installation, so
             // this failure lands there. It gives code 4, the same as a helper that is still
             // missing.
             s.script("status", FakeServiceConnection::failure(ServiceError(ServiceError::unavailable)));
         },
         "VeloraClient.ServiceError:4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service = std::make_shared<FakeServiceConnection>();
        // Set before arrange() so that each row begins with a missing helper and differs only in
        // what goes wrong from the installation onwards.
        service->installedValue = false;
        events.clear();
        preparation = StartupServicePreparation(service, [this](std::string_view name, DiagnosticLog::Fields fields) {
            events.emplace_back(std::string(name), std::move(fields));
        });
        c.arrange(*service);
        EXPECT_EQ(prepare(), false);
        EXPECT_THAT(events,
                    ElementsAre(plain("service.startupInstall"), withError("service.startupInstallFailed", c.code)));
        // A failure is kept just like a success: the second call answers false, records nothing
        // and leaves the install count at 1.
        events.clear();
        EXPECT_EQ(prepare(), false);
        EXPECT_TRUE(events.empty());
        EXPECT_EQ(service->count("install"), 1u);
    }
}

TEST_F(StartupServicePreparationTest, AStandaloneProgramIsRejectedWithoutInstallation) {
    // Unlike needsRepair, which leads to an installation, needsApp ends the preparation at once
    // with code 1.
    service->validationError = serviceError(ServiceError::needsApp);
    EXPECT_EQ(prepare(), false);
    EXPECT_THAT(events, ElementsAre(withError("service.startupRejected", "VeloraClient.ServiceError:1")));
    EXPECT_EQ(service->count("install"), 0u);
}

TEST_F(StartupServicePreparationTest, ASecondCallDuringTheFirstAnswersFalseAtOnce) {
    service->installedValue = false;
    // Keeps the install call pending until release(), so that the first preparation is still under
    // way when the second call arrives.
    service->script("install", FakeServiceConnection::held());
    std::optional<bool> first = prepare();
    EXPECT_EQ(first, std::nullopt);
    // This false means that another call is in progress, not that the preparation failed; the
    // first one still ends in true below.
    EXPECT_EQ(prepare(), false);
    EXPECT_EQ(service->count("install"), 1u);
    service->release("install");
    executor.runUntilIdle();
    // Read from the preparation, since `first` is a copy made before the release and stays
    // nullopt.
    EXPECT_EQ(preparation.result(), true);
}

}  // namespace
}  // namespace velora
