/*
 * Checks how Published delivers changes: set calls the observers before it returns and before get
 * shows the new value, and it does so even when the value is equal. Observers live as long as
 * their Subscription, whose reset ends delivery even in the middle of an emission. An observer
 * that needs the stored value posts a task, which a ManualExecutor runs after set has returned.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/ManualExecutor.h"
#include "runtime/Published.h"

namespace velora {
namespace {

enum class SessionState { idle, starting, connected };

TEST(PublishedTest, ObserversHearOfTheChangeBeforeItIsStored) {
    Published<SessionState> state(SessionState::idle);
    std::vector<std::pair<SessionState, SessionState>> seen;  // (stored while called, argument)
    // Calling get inside the observer pairs the old value with the new one.
    Subscription subscription =
        state.subscribe([&](const SessionState& next) { seen.emplace_back(state.get(), next); });

    state.set(SessionState::starting);
    state.set(SessionState::starting);
    EXPECT_EQ(state.get(), SessionState::starting);
    EXPECT_EQ(seen,
              (std::vector<std::pair<SessionState, SessionState>>{{SessionState::idle, SessionState::starting},
                                                                  {SessionState::starting, SessionState::starting}}))
        << "every set emits, equal or not";
}

TEST(PublishedTest, ObserverThatPostsATaskSeesTheNewValue) {
    ManualExecutor executor;
    Published<std::string> message;
    std::vector<std::string> readLater;
    // Both posted tasks wait for runUntilIdle, which comes after the second set, so each reads
    // "connected" and neither sees "connecting".
    Subscription subscription =
        message.subscribe([&](const std::string&) { executor.post([&] { readLater.push_back(message.get()); }); });
    message.set("connecting");
    message.set("connected");
    executor.runUntilIdle();
    EXPECT_EQ(readLater, (std::vector<std::string>{"connected", "connected"}));
}

TEST(PublishedTest, DroppedSubscriptionsHearNothingMoreEvenWhenDroppedDuringAnEmission) {
    Published<int> value;
    std::vector<std::string> calls;
    // Declared ahead of first because first's observer resets it by reference, but subscribed
    // after it, so that an emission reaches first's observer before this one.
    Subscription second;
    Subscription first = value.subscribe([&](const int& next) {
        calls.push_back("first " + std::to_string(next));
        second.reset();  // the observer after it must not be called in this emission any more
        first.reset();   // nor this one, in the next
    });
    second = value.subscribe([&](const int& next) { calls.push_back("second " + std::to_string(next)); });
    Subscription kept = value.subscribe([&](const int& next) { calls.push_back("kept " + std::to_string(next)); });

    value.set(1);
    value.set(2);
    EXPECT_EQ(calls, (std::vector<std::string>{"first 1", "kept 1", "kept 2"}));
    EXPECT_FALSE(first.isActive());
    EXPECT_TRUE(kept.isActive());
}

TEST(PublishedTest, SubscriptionOutlivingItsValueIsHarmless) {
    Subscription subscription;
    auto captured = std::make_shared<int>(0);
    std::weak_ptr<int> watch = captured;
    {
        Published<int> value;
        subscription = value.subscribe([captured](const int&) {});
        // Leaves the observer's capture as the only owner, so watch expires exactly when the
        // observer is destroyed.
        captured.reset();
    }
    EXPECT_TRUE(watch.expired()) << "the observer went with the value";
    subscription.reset();
    EXPECT_FALSE(subscription.isActive());
}

}  // namespace
}  // namespace velora
