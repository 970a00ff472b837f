/*
 * Checks that a ReplyBox takes one answer, a value through finish or an exception through fail,
 * and hands it once to one waiter. The waiter is a coroutine at co_await or a callback pair given
 * to onFinish, and it runs on its executor, not inside the call that answers. Copies of a box
 * share the same state, which is how other threads answer while the test thread drives the
 * ManualExecutor. The tests vary the order of answer, wait, cancellation and destruction.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/CurrentTask.h"
#include "runtime/ManualExecutor.h"
#include "runtime/ReplyBox.h"
#include "runtime/TaskHandle.h"

using namespace std::chrono_literals;

namespace velora {
namespace {

struct ConnectionInterrupted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class ReplyBoxTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no queued task carries over from one test
    // to another.
    ManualExecutor executor;
};

TEST_F(ReplyBoxTest, FirstAnswerWinsWhicheverKindItIs) {
    struct Case {
        const char* name;
        // Gives two answers in a row and checks through their return values that only the first is
        // accepted.
        std::function<void(ReplyBox<std::string>&)> answer;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"reply then error handler",
         [](auto& box) {
             EXPECT_TRUE(box.finish("reply"));
             EXPECT_FALSE(box.fail(ConnectionInterrupted("late error")));
         },
         "reply"},
        {"error handler then reply",
         [](auto& box) {
             EXPECT_TRUE(box.fail(ConnectionInterrupted("interrupted")));
             EXPECT_FALSE(box.finish("late reply"));
         },
         "error interrupted"},
        {"two replies",
         [](auto& box) {
             EXPECT_TRUE(box.finish("first"));
             EXPECT_FALSE(box.finish("second"));
         },
         "first"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        ReplyBox<std::string> box;
        std::string seen;
        int resumptions = 0;
        spawn(executor, [&]() -> Task<void> {
            try {
                seen = co_await box;
            } catch (const ConnectionInterrupted& error) {
                seen = std::string("error ") + error.what();
            }
            ++resumptions;
        });
        // Runs the task up to its co_await, so that the answers meet a waiter that is already
        // suspended.
        executor.runUntilIdle();
        testCase.answer(box);
        EXPECT_TRUE(seen.empty()) << "the task resumes on its executor, not inside finish";
        executor.runUntilIdle();
        EXPECT_EQ(seen, testCase.expected);
        EXPECT_EQ(resumptions, 1);
    }
}

TEST_F(ReplyBoxTest, AnswerGivenBeforeTheAwaitIsTakenAtOnce) {
    ReplyBox<void> box;
    // Nobody waits yet, so the box has to keep the answer until the co_await below asks for it.
    EXPECT_TRUE(box.finish());
    bool done = false;
    spawn(executor, [&]() -> Task<void> {
        co_await box;
        done = true;
    });
    executor.runUntilIdle();
    EXPECT_TRUE(done);
}

TEST_F(ReplyBoxTest, RacingAnswersFromManyThreadsResumeTheTaskExactlyOnce) {
    for (int round = 0; round < 50; ++round) {
        ReplyBox<int> box;
        std::atomic<int> winners = 0;
        int resumptions = 0;
        std::optional<int> value;
        spawn(executor, [&]() -> Task<void> {
            try {
                value = co_await box;
            } catch (const ConnectionInterrupted&) {
            }
            ++resumptions;
        });
        // Suspends the task before the threads start, so the race is among the four answers and
        // not between an answer and the await.
        executor.runUntilIdle();
        std::vector<std::thread> answerers;
        for (int i = 0; i < 4; ++i) {
            // The box is captured by copy: each thread answers through its own copy, and all four
            // compete for the one shared answer.
            answerers.emplace_back([box, i, &winners] {
                // Threads 0 and 2 offer a value, 1 and 3 an error. Either call returns true only
                // for the answer that was taken, so winners must end at 1.
                if (i % 2 == 0 ? box.finish(i) : box.fail(ConnectionInterrupted("timer"))) ++winners;
            });
        }
        for (auto& thread : answerers) thread.join();
        // Only this thread runs the executor, so resumptions and value need no lock although the
        // answers came from other threads.
        executor.runUntilIdle();
        EXPECT_EQ(winners, 1);
        EXPECT_EQ(resumptions, 1);
        EXPECT_EQ(executor.pendingCount(), 0u);
    }
}

TEST_F(ReplyBoxTest, CancelledTaskStillTakesTheAnswerThatComesLaterFromAnotherThread) {
    ReplyBox<std::string> box;
    std::string seen;
    bool cancelledWhenResumed = false;
    TaskHandle handle = spawn(executor, [&]() -> Task<void> {
        seen = co_await box;
        cancelledWhenResumed = isCancelled();
    });
    executor.runUntilIdle();
    handle.cancel();
    executor.runUntilIdle();
    // Cancelling does not break off the co_await: the task stays suspended until the box is
    // answered, and only then sees isCancelled return true.
    EXPECT_FALSE(handle.isFinished());

    std::thread answerer([box] { box.finish("stopped"); });
    // The answer may not have arrived yet, so a plain runUntilIdle could return too early;
    // runUntil waits for it, for at most 5 seconds.
    ASSERT_TRUE(executor.runUntil([&] { return handle.isFinished(); }, 5s));
    answerer.join();
    EXPECT_EQ(seen, "stopped");
    EXPECT_TRUE(cancelledWhenResumed);
}

TEST_F(ReplyBoxTest, AnswerFromAnotherThreadAfterTheAwaitingTaskIsDestroyedTouchesNothing) {
    // The task and the executor go away first; the box's other copy is answered later. Under the
    // address sanitizer any use of the destroyed frame or executor would fail this test.
    ReplyBox<std::string> box;
    auto frameResource = std::make_shared<std::string>("held by the frame");
    std::weak_ptr<std::string> watch = frameResource;
    bool resumed = false;
    {
        ManualExecutor shortLived;
        // The lambda captures nothing and takes what it needs as parameters, because a coroutine's
        // parameters live in its frame. The frame thus owns held, and watch tells when it is
        // destroyed.
        spawn(shortLived,
              [](ReplyBox<std::string> box, std::shared_ptr<std::string> held, bool& resumed) -> Task<void> {
                  std::string reply = co_await box;
                  resumed = !held->empty() && !reply.empty();
              }(box, std::move(frameResource), resumed));
        shortLived.runUntilIdle();
        // The task is now suspended at its co_await, and its frame is the only owner of the
        // string.
        ASSERT_FALSE(watch.expired());
    }
    EXPECT_TRUE(watch.expired()) << "the suspended frame was released with its executor";

    std::thread answerer([box] { EXPECT_TRUE(box.finish("too late")); });
    answerer.join();
    EXPECT_FALSE(resumed);
    // The late answer was accepted although nobody was left to take it, so the box counts as
    // answered and refuses another.
    EXPECT_FALSE(box.finish("again"));
}

TEST_F(ReplyBoxTest, CallbackFormRunsOnceOnTheExecutor) {
    ReplyBox<int> box;
    std::vector<int> values;
    std::string error;
    // An exception_ptr can't be read directly; rethrowing it is the way to get at the message.
    auto recordError = [&](std::exception_ptr failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& caught) {
            error = caught.what();
        }
    };
    box.onFinish(
        executor.ref(), [&](int value) { values.push_back(value); }, recordError);
    std::thread answerer([box] {
        box.finish(4);
        box.finish(5);
    });
    answerer.join();
    // Both answers have been given and the thread joined, yet the callback has not run: it waits
    // for the executor, which then delivers 4 and never 5.
    EXPECT_TRUE(values.empty());
    executor.runUntilIdle();
    EXPECT_EQ(values, std::vector<int>{4});
    EXPECT_TRUE(error.empty());

    // The opposite order: the box has failed before onFinish is called, and the stored error still
    // reaches the error callback through the executor.
    ReplyBox<int> failed;
    failed.fail(ConnectionInterrupted("no reply"));
    failed.onFinish(
        executor.ref(), [&](int value) { values.push_back(value); }, recordError);
    executor.runUntilIdle();
    EXPECT_EQ(error, "no reply");
    // The first waiter has already been served, but its place is not freed for a second.
    EXPECT_THROW(failed.onFinish(
                     executor.ref(), [](int) {}, [](std::exception_ptr) {}),
                 std::logic_error)
        << "a box has one waiter";
}

}  // namespace
}  // namespace velora
