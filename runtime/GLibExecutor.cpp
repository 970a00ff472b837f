/*
 * Jobs and timers wait in containers behind one mutex, and two GLib sources attached to the
 * context empty them on the thread that iterates it. One source is ready while the job queue is
 * not empty; the other sleeps until the earliest due time in the timer map. A dispatch takes its
 * work out under the lock and runs it unlocked, so a job may post, arm or cancel. The sources hold
 * a raw pointer to the shared state and are destroyed before the executor lets go of it.
 */
#include "runtime/GLibExecutor.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace velora {

namespace {

// Rounding up keeps a timer from firing early and a positive interval from becoming 0: 1.2 µs
// gives 2, while zero and negative spans give 0.
gint64 toMicrosecondsRoundedUp(Duration span) {
    if (span <= Duration::zero()) return 0;
    return std::chrono::ceil<std::chrono::microseconds>(span).count();
}

}  // namespace

struct GLibExecutor::Impl : std::enable_shared_from_this<GLibExecutor::Impl> {
    // Our sources carry a pointer back: the posted jobs' source (ready whenever a job is queued) and
    // the timers' source (ready at the earliest due time).
    struct ImplSource {
        // Must stay the first member: GLib allocates the whole struct but passes a GSource*, which
        // the callbacks cast back.
        GSource base;
        Impl* impl;
    };

    struct Timer {
        std::shared_ptr<detail::ScheduledAction> state;
        gint64 interval;  // microseconds; 0 for a one-shot timer
    };
    using TimerKey = std::pair<gint64, std::uint64_t>;  // due on GLib's monotonic clock, arming order

    explicit Impl(GMainContext* given) : context(g_main_context_ref(given ? given : g_main_context_default())) {}

    ~Impl() { g_main_context_unref(context); }

    void start() {
        // GLib keeps a pointer to this table instead of copying it, so the table must outlive the
        // source.
        static GSourceFuncs funcs = {
            &Impl::preparePosts, &Impl::checkPosts, &Impl::dispatchPosts, nullptr, nullptr, nullptr};
        postSource = g_source_new(&funcs, sizeof(ImplSource));
        reinterpret_cast<ImplSource*>(postSource)->impl = this;
        g_source_set_priority(postSource, G_PRIORITY_DEFAULT);
        g_source_attach(postSource, context);

        static GSourceFuncs timerFuncs = {nullptr, nullptr, &Impl::dispatchTimers, nullptr, nullptr, nullptr};
        timerSource = g_source_new(&timerFuncs, sizeof(ImplSource));
        reinterpret_cast<ImplSource*>(timerSource)->impl = this;
        g_source_set_priority(timerSource, G_PRIORITY_DEFAULT);
        g_source_attach(timerSource, context);
    }

    void stop() {
        for (GSource* source : {postSource, timerSource}) {
            g_source_destroy(source);
            g_source_unref(source);
        }
        // Declared before the lock, so destroyed after it is released: a dropped capture whose
        // destructor cancels a timer can then take the mutex.
        std::deque<Job> droppedJobs;
        std::map<TimerKey, Timer> droppedTimers;
        std::lock_guard lock(mutex);
        droppedJobs.swap(jobs);
        droppedTimers.swap(timers);
        timerIndex.clear();
    }

    void post(Job job) {
        {
            std::lock_guard lock(mutex);
            jobs.push_back(std::move(job));
        }
        // Inside one of this executor's own dispatches the loop prepares its sources again before it
        // sleeps, so only posts from elsewhere need to wake it.
        if (dispatching != this) g_main_context_wakeup(context);
    }

    bool hasJobs() {
        std::lock_guard lock(mutex);
        return !jobs.empty();
    }

    // Runs the jobs that were queued when this dispatch began; later posts wait for the next one.
    void runBatch() {
        std::deque<Job> batch;
        {
            std::lock_guard lock(mutex);
            batch.swap(jobs);
        }
        const Impl* outer = dispatching;
        dispatching = this;
        for (auto& job : batch) {
            job();
            // Frees a job's captures before the next job runs, not at the end of the batch.
            job = nullptr;
        }
        dispatching = outer;
    }

    TimerHandle arm(Duration first, Duration interval, Job job) {
        auto state = std::make_shared<detail::ScheduledAction>(std::move(job), interval > Duration::zero());
        // The hook holds the executor weakly, so a handle does not keep it alive, and the state by
        // raw pointer, used only as a lookup key, since a shared one would make the state own
        // itself.
        state->setCancelHook([weak = weak_from_this(), raw = state.get()] {
            if (auto impl = weak.lock()) impl->forget(raw);
        });
        std::lock_guard lock(mutex);
        insertLocked(g_get_monotonic_time() + toMicrosecondsRoundedUp(first),
                     Timer{state, toMicrosecondsRoundedUp(interval)});
        return TimerHandle(state);
    }

    // One source serves every timer, so timers that are due together run in order of due time.
    void insertLocked(gint64 due, Timer timer) {
        // The caller holds the mutex. The counter keeps keys unique, so two timers due at 5,000
        // both stay in the map, the earlier armed first.
        TimerKey key{due, nextTimer++};
        timerIndex[timer.state.get()] = key;
        timers.emplace(key, std::move(timer));
        g_source_set_ready_time(timerSource, timers.begin()->first.first);
    }

    // Leaves the ready time alone: at worst the source wakes once with nothing due, and that
    // dispatch sets it anew. A timer whose job is running is in neither map, so the lookup finds
    // nothing.
    void forget(const detail::ScheduledAction* state) {
        Timer dropped;
        std::lock_guard lock(mutex);
        auto found = timerIndex.find(state);
        if (found == timerIndex.end()) return;
        auto entry = timers.find(found->second);
        dropped = std::move(entry->second);
        timers.erase(entry);
        timerIndex.erase(found);
    }

    // Runs the timers that were due when the dispatch began, earliest first.
    void runDueTimers() {
        const gint64 now = g_get_monotonic_time();
        std::unique_lock lock(mutex);
        // Timers armed from here on get this number or higher and wait for the next dispatch, so
        // zero-delay timers armed by jobs cannot hold the loop. With now = 100 and armedBefore =
        // 3, the search passes over key (100, 3) and stops at (120, 2), which is not due.
        const std::uint64_t armedBefore = nextTimer;
        for (;;) {
            auto first = std::find_if(timers.begin(), timers.end(), [&](const auto& entry) {
                return entry.first.first > now || entry.first.second < armedBefore;
            });
            if (first == timers.end() || first->first.first > now) break;
            const gint64 due = first->first.first;
            // Taken out of both maps before unlocking. The job may change them, so no iterator is
            // kept and the search restarts from the front each round.
            Timer timer = std::move(first->second);
            timerIndex.erase(timer.state.get());
            timers.erase(first);
            lock.unlock();

            const Impl* outer = dispatching;
            dispatching = this;
            bool again = timer.state->fire();
            dispatching = outer;

            // Ticks missed during a long job collapse into one: with due 1,000 and interval 300, a
            // job ending at 1,050 is next due at 1,300, but one ending at 1,700 is due at 1,700.
            lock.lock();
            // The next tick counts from this one's due time, not from when it ran, so ticks do not drift.
            if (again) insertLocked(std::max(due + timer.interval, g_get_monotonic_time()), std::move(timer));
        }
        // A ready time left in the past would dispatch the source again and again; -1 keeps it
        // asleep until a timer is armed.
        g_source_set_ready_time(timerSource, timers.empty() ? -1 : timers.begin()->first.first);
    }

    static gboolean preparePosts(GSource* source, gint* timeout) {
        *timeout = -1;
        return reinterpret_cast<ImplSource*>(source)->impl->hasJobs();
    }
    static gboolean checkPosts(GSource* source) { return reinterpret_cast<ImplSource*>(source)->impl->hasJobs(); }
    static gboolean dispatchPosts(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<ImplSource*>(source)->impl->runBatch();
        return G_SOURCE_CONTINUE;
    }

    static gboolean dispatchTimers(GSource* source, GSourceFunc, gpointer) {
        reinterpret_cast<ImplSource*>(source)->impl->runDueTimers();
        return G_SOURCE_CONTINUE;
    }

    static thread_local const Impl* dispatching;

    GMainContext* context;
    GSource* postSource = nullptr;
    GSource* timerSource = nullptr;
    std::mutex mutex;
    std::deque<Job> jobs;
    std::map<TimerKey, Timer> timers;
    std::map<const detail::ScheduledAction*, TimerKey> timerIndex;
    std::uint64_t nextTimer = 0;
    std::atomic<bool> quitRequested = false;
};

thread_local const GLibExecutor::Impl* GLibExecutor::Impl::dispatching = nullptr;

GLibExecutor::GLibExecutor(GMainContext* context) : impl_(std::make_shared<Impl>(context)) {
    impl_->start();
}

GLibExecutor::~GLibExecutor() {
    closeReferences();
    impl_->stop();
}

void GLibExecutor::post(Job job) {
    impl_->post(std::move(job));
}

TimerHandle GLibExecutor::after(Duration delay, Job job) {
    return impl_->arm(delay, Duration::zero(), std::move(job));
}

TimerHandle GLibExecutor::every(Duration first, Duration interval, Job job) {
    // A zero interval means one-shot to arm(), so it is refused here.
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    return impl_->arm(first, interval, std::move(job));
}

WallTime GLibExecutor::now() const {
    return std::chrono::system_clock::now();
}

Duration GLibExecutor::uptime() const {
    return std::chrono::steady_clock::now().time_since_epoch();
}

// The exchange consumes the request, so run() can be called again after a quit.
void GLibExecutor::run() {
    while (!impl_->quitRequested.exchange(false)) g_main_context_iteration(impl_->context, TRUE);
}

void GLibExecutor::quit() {
    impl_->quitRequested = true;
    g_main_context_wakeup(impl_->context);
}

bool GLibExecutor::iterate(bool mayBlock) {
    return g_main_context_iteration(impl_->context, mayBlock) != FALSE;
}

GMainContext* GLibExecutor::context() const {
    return impl_->context;
}

}  // namespace velora
