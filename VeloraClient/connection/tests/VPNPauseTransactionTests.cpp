/*
 * Checks the order and outcome of a transaction that stops a session, runs an operation and
 * resumes the session from a snapshot. A recording object supplies the three steps as coroutines
 * that log their names and can throw on request. Helpers drive the transaction to its end on a
 * manual executor and turn a failure into the name of the step that threw it, so a test can
 * compare both the result and the exact call list. Two further tests write the steps as inline
 * lambdas instead.
 */
#include "VeloraClient/connection/VPNPauseTransaction.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ManualExecutor.h"
#include "testsupport/AwaitTask.h"

namespace velora {
namespace {

struct Session {
    std::string node;
    int generation = 0;
    // Lets the snapshot test compare whole sessions, node and generation together, with EXPECT_EQ.
    friend bool operator==(const Session&, const Session&) = default;
};

struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Records the order of the steps; each step can be told to throw.
struct Steps {
    // Compared as a whole list, so a step that is missing, repeated or out of order fails the
    // test.
    std::vector<std::string> calls;
    std::vector<Session> resumedWith;
    // Tests set these flags with designated initialisers, which need Steps to stay an aggregate:
    // adding a constructor would break them.
    bool stopThrows = false;
    bool operationThrows = false;
    Session* liveRecord = nullptr;  // changed by the operation, as the caller's own record may be

    // The lambda keeps a plain pointer to this object, so the Steps must outlive the run that uses
    // it.
    std::function<Task<void>()> stop() {
        return [this]() -> Task<void> {
            calls.push_back("stop");
            if (stopThrows) throw Failure("stop");
            co_return;
        };
    }
    std::function<Task<int>()> operation() {
        return [this]() -> Task<int> {
            // Logged before the possible throw, so a failing operation still appears in the list.
            calls.push_back("operation");
            if (liveRecord) liveRecord->generation = 99;
            if (operationThrows) throw Failure("operation");
            co_return 42;
        };
    }
    std::function<Task<void>(Session)> resume() {
        return [this](Session snapshot) -> Task<void> {
            calls.push_back("resume");
            resumedWith.push_back(snapshot);
            co_return;
        };
    }
};

// Builds a fresh executor for each run, so no queued work carries over between two runs in one
// test. An exception from the transaction passes through to the caller.
int runWith(Steps& steps, std::optional<Session> snapshot) {
    ManualExecutor executor;
    return testing::awaitTask(executor,
                              VPNPauseTransaction::run(snapshot, steps.stop(), steps.operation(), steps.resume()));
}

// The text identifies the failing step: "stop" or "operation", or "none" if the run completes.
// Only Failure is caught; another exception type escapes and fails the test.
std::string errorOf(Steps& steps, std::optional<Session> snapshot) {
    try {
        runWith(steps, snapshot);
    } catch (const Failure& failure) {
        return failure.what();
    }
    return "none";
}

using Calls = std::vector<std::string>;

TEST(VPNPauseTransaction, WithoutASessionOnlyTheOperationRuns) {
    Steps succeeding;
    EXPECT_EQ(runWith(succeeding, std::nullopt), 42);
    EXPECT_EQ(succeeding.calls, Calls{"operation"});

    Steps failing{.operationThrows = true};
    EXPECT_EQ(errorOf(failing, std::nullopt), "operation");
    EXPECT_EQ(failing.calls, Calls{"operation"});
}

TEST(VPNPauseTransaction, AFailedStopEndsTheTransaction) {
    Steps steps{.stopThrows = true};
    EXPECT_EQ(errorOf(steps, Session{"A", 1}), "stop");
    // The one-entry list shows that neither the operation nor the resume ran after the stop threw.
    EXPECT_EQ(steps.calls, Calls{"stop"});
}

TEST(VPNPauseTransaction, ResumesAfterTheOperationWhateverItsOutcome) {
    Steps succeeding;
    EXPECT_EQ(runWith(succeeding, Session{"A", 1}), 42);
    // The extra parentheses keep the preprocessor from splitting the braced list into separate
    // macro arguments at its commas.
    EXPECT_EQ(succeeding.calls, (Calls{"stop", "operation", "resume"}));

    Steps failing{.operationThrows = true};
    EXPECT_EQ(errorOf(failing, Session{"A", 1}), "operation");
    EXPECT_EQ(failing.calls, (Calls{"stop", "operation", "resume"}));
}

TEST(VPNPauseTransaction, ResumeGetsTheSnapshotAsItWasPassedIn) {
    Session record{"Tokyo", 7};
    Steps steps{.liveRecord = &record};
    // The call copies record into the optional with generation 7; the operation then writes 99 to
    // record itself, and the resume must still receive 7.
    runWith(steps, record);
    EXPECT_EQ(record.generation, 99);
    // ASSERT ends the test here if no resume was recorded, so the index below never reads an empty
    // vector.
    ASSERT_EQ(steps.resumedWith.size(), 1u);
    EXPECT_EQ(steps.resumedWith[0], (Session{"Tokyo", 7}));
}

// Covers an operation with no result to hand back once the resume is done.
TEST(VPNPauseTransaction, AVoidOperation) {
    ManualExecutor executor;
    Calls calls;
    testing::awaitTask(executor, VPNPauseTransaction::run(
                                     std::optional<Session>(Session{"A", 1}),
                                     [&]() -> Task<void> {
                                         calls.push_back("stop");
                                         co_return;
                                     },
                                     [&]() -> Task<void> {
                                         calls.push_back("operation");
                                         co_return;
                                     },
                                     [&](Session) -> Task<void> {
                                         calls.push_back("resume");
                                         co_return;
                                     }));
    EXPECT_EQ(calls, (Calls{"stop", "operation", "resume"}));
}

}  // namespace
}  // namespace velora

namespace velora {
namespace {

// The shape of the real caller: the steps written in place inside an awaiting task. (The snapshot
// is named: g++ 12 destroys a class temporary of a co_await expression twice when the awaited
// task throws.)
TEST(VPNPauseTransaction, StepsWrittenInPlaceAndAFailingOperation) {
    ManualExecutor executor;
    std::vector<std::string> calls;
    // Starts empty, so a run that throws nothing fails the comparison with "operation".
    std::string error;
    std::optional<Session> snapshot = Session{"A", 1};
    spawn(executor, [&]() -> Task<void> {
        try {
            co_await VPNPauseTransaction::run(
                snapshot,
                [&]() -> Task<void> {
                    calls.push_back("stop");
                    co_return;
                },
                [&]() -> Task<std::string> {
                    calls.push_back("operation");
                    throw Failure("operation");
                    // Never reached, but the co_return makes this lambda a coroutine. Without it
                    // the throw would happen while the lambda is being called, not inside the task
                    // it returns.
                    co_return "unreached";
                },
                [&](Session) -> Task<void> {
                    calls.push_back("resume");
                    co_return;
                });
        } catch (const Failure& failure) {
            error = failure.what();
        }
    });
    // Drains the executor before the checks, since the spawned task reports only through error and
    // calls.
    executor.runUntilIdle();
    EXPECT_EQ(error, "operation");
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "operation", "resume"}));
}

}  // namespace
}  // namespace velora
