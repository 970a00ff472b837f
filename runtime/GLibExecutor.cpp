#include "runtime/GLibExecutor.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace velora {

namespace {

gint64 toMicrosecondsRoundedUp(Duration span) {
  if (span <= Duration::zero()) return 0;
  return std::chrono::ceil<std::chrono::microseconds>(span).count();
}

}  // namespace

struct GLibExecutor::Impl : std::enable_shared_from_this<GLibExecutor::Impl> {
  // The posted jobs' source: ready whenever the queue holds a job.
  struct PostSource {
    GSource base;
    Impl* impl;
  };

  struct TimerData {
    std::weak_ptr<Impl> impl;
    GSource* source;
    std::shared_ptr<detail::TimerState> state;
    gint64 due;       // microseconds on GLib's monotonic clock
    gint64 interval;  // 0 for a one-shot timer
  };

  explicit Impl(GMainContext* given) : context(g_main_context_ref(given ? given : g_main_context_default())) {}

  ~Impl() { g_main_context_unref(context); }

  void start() {
    static GSourceFuncs funcs = {&Impl::preparePosts, &Impl::checkPosts, &Impl::dispatchPosts, nullptr, nullptr, nullptr};
    postSource = g_source_new(&funcs, sizeof(PostSource));
    reinterpret_cast<PostSource*>(postSource)->impl = this;
    g_source_set_priority(postSource, G_PRIORITY_DEFAULT);
    g_source_attach(postSource, context);
  }

  void stop() {
    g_source_destroy(postSource);
    g_source_unref(postSource);
    std::vector<GSource*> timers;
    {
      std::lock_guard lock(mutex);
      for (GSource* source : timerSources) timers.push_back(g_source_ref(source));
    }
    for (GSource* source : timers) {
      g_source_destroy(source);
      g_source_unref(source);
    }
    std::deque<Job> dropped;
    std::lock_guard lock(mutex);
    dropped.swap(jobs);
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
      job = nullptr;
    }
    dispatching = outer;
  }

  TimerHandle arm(Duration first, Duration interval, Job job) {
    auto state = std::make_shared<detail::TimerState>(std::move(job), interval > Duration::zero());
    static GSourceFuncs funcs = {nullptr, nullptr, &Impl::dispatchTimer, nullptr, nullptr, nullptr};
    GSource* source = g_source_new(&funcs, sizeof(GSource));
    auto data = std::make_unique<TimerData>(TimerData{weak_from_this(), source, state,
                                                      g_get_monotonic_time() + toMicrosecondsRoundedUp(first),
                                                      toMicrosecondsRoundedUp(interval)});
    g_source_set_ready_time(source, data->due);
    // GLib owns the data from here on and hands it back to timerReleased when the source goes.
    g_source_set_callback(source, &Impl::timerFired, data.release(), &Impl::timerReleased);
    {
      std::lock_guard lock(mutex);
      timerSources.insert(source);
    }
    state->setCancelHook([weak = weak_from_this(), source] {
      if (auto impl = weak.lock()) impl->removeTimer(source);
    });
    g_source_attach(source, context);
    g_source_unref(source);  // the context holds it from here on
    return TimerHandle(state);
  }

  void removeTimer(GSource* source) {
    {
      std::lock_guard lock(mutex);
      if (!timerSources.contains(source)) return;
      g_source_ref(source);
    }
    g_source_destroy(source);
    g_source_unref(source);
  }

  static gboolean preparePosts(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<PostSource*>(source)->impl->hasJobs();
  }
  static gboolean checkPosts(GSource* source) { return reinterpret_cast<PostSource*>(source)->impl->hasJobs(); }
  static gboolean dispatchPosts(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<PostSource*>(source)->impl->runBatch();
    return G_SOURCE_CONTINUE;
  }

  static gboolean dispatchTimer(GSource*, GSourceFunc callback, gpointer data) { return callback(data); }

  static gboolean timerFired(gpointer raw) {
    auto* data = static_cast<TimerData*>(raw);
    auto impl = data->impl.lock();
    if (!impl) return G_SOURCE_REMOVE;
    const Impl* outer = dispatching;
    dispatching = impl.get();
    bool again = data->state->fire();
    dispatching = outer;
    if (!again) return G_SOURCE_REMOVE;
    // The next tick is counted from this one's due time, not from when it ran, so ticks do not drift.
    data->due = std::max(data->due + data->interval, g_get_monotonic_time());
    g_source_set_ready_time(data->source, data->due);
    return G_SOURCE_CONTINUE;
  }

  static void timerReleased(gpointer raw) {
    std::unique_ptr<TimerData> data(static_cast<TimerData*>(raw));
    if (auto impl = data->impl.lock()) {
      std::lock_guard lock(impl->mutex);
      impl->timerSources.erase(data->source);
    }
  }

  static thread_local const Impl* dispatching;

  GMainContext* context;
  GSource* postSource = nullptr;
  std::mutex mutex;
  std::deque<Job> jobs;
  std::set<GSource*> timerSources;
  std::atomic<bool> quitRequested = false;
};

thread_local const GLibExecutor::Impl* GLibExecutor::Impl::dispatching = nullptr;

GLibExecutor::GLibExecutor(GMainContext* context) : impl_(std::make_shared<Impl>(context)) { impl_->start(); }

GLibExecutor::~GLibExecutor() {
  closeReferences();
  impl_->stop();
}

void GLibExecutor::post(Job job) { impl_->post(std::move(job)); }

TimerHandle GLibExecutor::after(Duration delay, Job job) { return impl_->arm(delay, Duration::zero(), std::move(job)); }

TimerHandle GLibExecutor::every(Duration first, Duration interval, Job job) {
  if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
  return impl_->arm(first, interval, std::move(job));
}

WallTime GLibExecutor::now() const { return std::chrono::system_clock::now(); }

Duration GLibExecutor::uptime() const { return std::chrono::steady_clock::now().time_since_epoch(); }

void GLibExecutor::run() {
  while (!impl_->quitRequested.exchange(false)) g_main_context_iteration(impl_->context, TRUE);
}

void GLibExecutor::quit() {
  impl_->quitRequested = true;
  g_main_context_wakeup(impl_->context);
}

bool GLibExecutor::iterate(bool mayBlock) { return g_main_context_iteration(impl_->context, mayBlock) != FALSE; }

GMainContext* GLibExecutor::context() const { return impl_->context; }

}  // namespace velora
