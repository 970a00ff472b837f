#include "VeloraClient/account/SavedLoginQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeloraClient/account/tests/AccountTestSupport.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using Links = std::vector<std::string>;

// A worker that keeps the jobs handed to it until the test runs them, newest first: an earlier
// call that would finish after a later one, had both been handed over together.
struct HeldWorker {
    SavedLoginQueue::Worker worker() {
        return [this](std::function<void()> job) { held.push_back(std::move(job)); };
    }
    void runNewestFirst() {
        while (!held.empty()) {
            auto job = std::move(held.back());
            held.pop_back();
            job();
        }
    }
    std::vector<std::function<void()>> held;
};

std::shared_ptr<const std::vector<VeloraNode>> nodes(const Links& links) {
    auto list = std::make_shared<std::vector<VeloraNode>>();
    for (const auto& link : links) list->push_back({static_cast<std::int64_t>(list->size()), "n", "SS", link});
    return list;
}

struct SavedLoginQueueTest : ::testing::Test {
    Task<bool> done(Task<void> call) {
        co_await std::move(call);
        co_return true;
    }

    testing::TempRoot root;
    std::shared_ptr<testing::FileKeychain> keychain = std::make_shared<testing::FileKeychain>(root.path() / "kc");
    std::shared_ptr<CredentialStore> store = std::make_shared<CredentialStore>("com.tesmora.mac.login.test", keychain);
    ManualExecutor executor;
};

TEST_F(SavedLoginQueueTest, CallsReachTheKeychainOneAtATimeInTheOrderTheyWereMade) {
    struct Case {
        std::string name;
        std::function<std::vector<Task<bool>>(SavedLoginQueueTest&, SavedLoginQueue&)> calls;
        std::optional<Links> saved;  // the node links left in the item; none: no item
    };
    const std::vector<Case> cases{
        {"a later node list wins",
         [](SavedLoginQueueTest& test, SavedLoginQueue& queue) {
             std::vector<Task<bool>> calls;
             calls.push_back(test.done(queue.saveNodes(nodes({"ss://first"}), "alice@example.test")));
             calls.push_back(test.done(queue.saveNodes(nodes({"ss://second"}), "alice@example.test")));
             return calls;
         },
         Links{"ss://second"}},
        {"a sign-in's record, then its nodes",
         [](SavedLoginQueueTest& test, SavedLoginQueue& queue) {
             std::vector<Task<bool>> calls;
             calls.push_back(test.done(queue.saveAuthenticated("bob@example.test", "pw", toBytes("{}"))));
             calls.push_back(test.done(queue.saveNodes(nodes({"ss://bob"}), "bob@example.test")));
             return calls;
         },
         Links{"ss://bob"}},
        {"a delete after the saves asked for before it",
         [](SavedLoginQueueTest& test, SavedLoginQueue& queue) {
             std::vector<Task<bool>> calls;
             calls.push_back(test.done(queue.saveNodes(nodes({"ss://first"}), "alice@example.test")));
             calls.push_back(test.done(queue.saveAuthenticated("alice@example.test", "pw", toBytes("{}"))));
             calls.push_back(test.done(queue.remove()));
             return calls;
         },
         std::nullopt},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        store->save({.email = "alice@example.test", .password = "pw", .cachedNodeURIs = Links{"ss://old"}});
        HeldWorker held;
        SavedLoginQueue queue(store, held.worker());
        std::vector<testing::Outcome<bool>> outcomes(3);
        auto calls = row.calls(*this, queue);
        for (std::size_t i = 0; i < calls.size(); ++i) testing::start(executor, std::move(calls[i]), outcomes[i]);
        executor.runUntilIdle();
        // One call at a time: the next is handed over only once the one before it has run.
        EXPECT_EQ(held.held.size(), 1u);
        held.runNewestFirst();
        executor.runUntilIdle();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            EXPECT_TRUE(outcomes[i].finished && outcomes[i].value) << "call " << i;
        }
        const auto saved = store->load();
        EXPECT_EQ(saved.has_value(), row.saved.has_value());
        if (saved && row.saved) {
            EXPECT_EQ(saved->cachedNodeURIs, row.saved);
        }
    }
}

// On the shared worker pool, as in the product: a load sees the saves asked for before it, and each
// call's error reaches the task that awaits it.
TEST_F(SavedLoginQueueTest, ResultsAndErrorsReachTheAwaitingTask) {
    SavedLoginQueue queue(store);
    store->save({.email = "alice@example.test", .password = "pw"});
    testing::Outcome<bool> saving;
    testing::start(executor, done(queue.saveNodes(nodes({"ss://a", "ss://b"}), "ALICE@example.test")), saving);
    const auto loaded = testing::run(executor, queue.load());
    ASSERT_TRUE(saving.finished && loaded.value && *loaded.value);
    EXPECT_EQ((*loaded.value)->cachedNodeURIs, (Links{"ss://a", "ss://b"}));

    keychain->failWith(-25308);
    auto expectStatus = [&](auto outcome) {
        const auto error = testing::errorOf<CredentialStore::StoreError>(outcome);
        EXPECT_EQ(error ? error->statusCode() : 0, -25308);
    };
    expectStatus(testing::run(executor, queue.load()));
    expectStatus(testing::run(executor, done(queue.saveNodes(nodes({}), "alice@example.test"))));
    expectStatus(testing::run(executor, done(queue.saveAuthenticated("alice@example.test", "pw", {}))));
    expectStatus(testing::run(executor, done(queue.remove())));

    // A failed call does not stop the ones after it.
    keychain->failWith(std::nullopt);
    EXPECT_TRUE(testing::run(executor, done(queue.remove())).value);
    EXPECT_FALSE(testing::run(executor, queue.load()).value->has_value());
}

}  // namespace
}  // namespace velora
