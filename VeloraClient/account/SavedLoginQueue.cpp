/*
 * Runs the credential store's calls one after another on a worker. Each public method wraps its
 * call in a job through run(), which queues it in the Line and returns a task waiting on a
 * ReplyBox. The end of one job hands over the next, so the order holds even on a pool with several
 * threads. Jobs own the store and the Line through shared pointers, so queued work can outlive the
 * queue object.
 */
#include "VeloraClient/account/SavedLoginQueue.h"

#include <deque>
#include <mutex>
#include <utility>

#include "runtime/ReplyBox.h"
#include "runtime/WorkerPool.h"

namespace velora {

// The jobs waiting for the worker; `busy` while one of them is with it.
struct SavedLoginQueue::Line : std::enable_shared_from_this<Line> {
    explicit Line(Worker worker) : worker(std::move(worker)) {}

    void enqueue(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            waiting.push_back(std::move(job));
            // The running job calls handNext() when it ends and will find this one there, so a
            // second hand-over would break the one-at-a-time rule.
            if (busy) return;
            busy = true;
        }
        // Called after the lock is released: handNext() takes the same non-recursive mutex.
        handNext();
    }

    // Gives the worker the oldest job; once it has run, the next one follows.
    void handNext() {
        std::function<void()> job;
        {
            std::lock_guard lock(mutex);
            if (waiting.empty()) {
                // Cleared under the lock that saw the line empty, so a job added afterwards finds
                // busy false and starts the chain again instead of waiting for ever.
                busy = false;
                return;
            }
            job = std::move(waiting.front());
            waiting.pop_front();
        }
        worker([self = shared_from_this(), job = std::move(job)] {
            // A job must not throw, or handNext() is skipped and busy stays true; run() therefore
            // turns the store's exceptions into failed replies.
            job();
            self->handNext();
        });
    }

    Worker worker;
    std::mutex mutex;
    std::deque<std::function<void()>> waiting;
    bool busy = false;
};

SavedLoginQueue::SavedLoginQueue(std::shared_ptr<CredentialStore> store, Worker worker)
    : store_(std::move(store)),
      line_(std::make_shared<Line>(worker ? std::move(worker) : [](std::function<void()> job) {
          WorkerPool::shared().submit(std::move(job));
      })) {}

namespace {

// Separate from run() because a co_await there would make run() a coroutine, whose body might not
// start until it is awaited.
template <class R>
Task<R> answer(ReplyBox<R> reply) {
    co_return co_await reply;
}

}  // namespace

// Queued at the call, not at the first await: the order of the calls is the order of the writes.
template <class R>
Task<R> SavedLoginQueue::run(std::function<R(const CredentialStore&)> work) {
    ReplyBox<R> reply;
    line_->enqueue([store = store_, work = std::move(work), reply] {
        try {
            if constexpr (std::is_void_v<R>) {
                work(*store);
                reply.finish();
            } else {
                reply.finish(work(*store));
            }
        } catch (...) {
            reply.fail(std::current_exception());
        }
    });
    return answer(std::move(reply));
}

Task<std::optional<SavedCredentials>> SavedLoginQueue::load() {
    return run<std::optional<SavedCredentials>>([](const CredentialStore& store) { return store.load(); });
}

Task<void> SavedLoginQueue::saveAuthenticated(std::string email, std::string password, Bytes response) {
    return run<void>([email = std::move(email), password = std::move(password), response = std::move(response)](
                         const CredentialStore& store) { store.saveAuthenticated(email, password, response); });
}

Task<void> SavedLoginQueue::saveNodes(std::shared_ptr<const std::vector<VeloraNode>> nodes, std::string email) {
    return run<void>([nodes = std::move(nodes), email = std::move(email)](const CredentialStore& store) {
        store.saveNodes(*nodes, email);
    });
}

Task<void> SavedLoginQueue::remove() {
    return run<void>([](const CredentialStore& store) { store.remove(); });
}

}  // namespace velora
