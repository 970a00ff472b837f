#include "runtime/SerialQueue.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "runtime/UniqueFd.h"

namespace velora {

namespace {

using Clock = std::chrono::steady_clock;

struct Timer {
    std::shared_ptr<detail::ScheduledAction> state;
    Duration interval{};  // > 0 for a repeating timer
};

// A descriptor the queue watches for a handler. One the queue owns (a signal descriptor) it reads
// itself, a job for each record, and closes when the watch goes; one it borrows stays the caller's
// and is read by the handler.
struct Watch {
    Watch(int descriptor, bool ownsDescriptor, std::shared_ptr<detail::ScheduledAction> action)
        : fd(descriptor), owned(ownsDescriptor), handler(std::move(action)) {}
    ~Watch() {
        if (owned) ::close(fd);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const int fd;
    const bool owned;
    const std::shared_ptr<detail::ScheduledAction> handler;
};

// Whether a borrowed descriptor has hung up, failed or been closed: poll would report it at once
// every time it is asked from now on, whether or not anything is left to read.
bool hasEnded(short events) {
    return (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

thread_local const void* currentQueue = nullptr;

UniqueFd makeEventFd() {
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd) throw std::system_error(errno, std::generic_category(), "eventfd");
    return fd;
}

timespec toTimespec(Duration span) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(span);
    return timespec{static_cast<time_t>(seconds.count()), static_cast<long>((span - seconds).count())};
}

}  // namespace

struct SerialQueue::Impl : std::enable_shared_from_this<SerialQueue::Impl> {
    explicit Impl(std::string name) : label(std::move(name)), wakeFd(makeEventFd()) {}

    void enqueue(Job job) {
        std::unique_lock lock(mutex);
        if (closed) {
            lock.unlock();
            return;  // `job` is dropped here, outside the lock
        }
        jobs.push_back(std::move(job));
        wakeLocked();
    }

    void close() {
        std::deque<Job> dropped;
        {
            std::lock_guard lock(mutex);
            closed = true;
            stopping = true;
            dropped.swap(jobs);
            wakeLocked();
        }
        // Whatever the dropped jobs captured is released outside the lock: it may queue again.
    }

    TimerHandle arm(Duration delay, Duration interval, Job job) {
        auto state = std::make_shared<detail::ScheduledAction>(std::move(job), interval > Duration::zero());
        std::lock_guard lock(mutex);
        armLocked(Clock::now() + std::max(delay, Duration::zero()), Timer{state, interval});
        return TimerHandle(state);
    }

    void armLocked(Clock::time_point due, Timer timer) {
        timers.emplace(std::make_pair(due, nextSequence++), std::move(timer));
        wakeLocked();
    }

    void wakeLocked() {
        if (!sleeping) return;
        sleeping = false;
        std::uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(wakeFd.get(), &one, sizeof one);
    }

    void wake() {
        std::lock_guard lock(mutex);
        wakeLocked();
    }

    QueueSource watch(std::shared_ptr<Watch> watch) {
        TimerHandle handle(watch->handler);
        {
            std::lock_guard lock(mutex);
            watches.push_back(std::move(watch));
            wakeLocked();
        }
        std::weak_ptr<Impl> weak = shared_from_this();
        return QueueSource(std::move(handle), [weak] {
            if (auto impl = weak.lock()) impl->wake();
        });
    }

    // Turns every timer that is due into a job at the back of the FIFO.
    void collectDueTimersLocked() {
        auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first.first <= now) {
            auto node = timers.extract(timers.begin());
            Clock::time_point due = node.key().first;
            Timer timer = std::move(node.mapped());
            jobs.push_back([this, due, timer] {
                if (!timer.state->fire() || timer.interval <= Duration::zero()) return;
                std::lock_guard lock(mutex);
                if (stopping) return;
                // Missed ticks are not made up: a late tick is followed by one a full interval later.
                armLocked(std::max(due + timer.interval, Clock::now()), timer);
            });
        }
    }

    // Turns what a watch's descriptor holds into jobs: for a borrowed one, a run of the handler,
    // which reads it; for the queue's own, one run for each record read here.
    void serve(const std::shared_ptr<Watch>& watch, short events) {
        if (!watch->owned) {
            std::lock_guard lock(mutex);
            if (closed) return;
            if (!hasEnded(events)) {
                jobs.push_back([watch] { watch->handler->fire(); });
                return;
            }
            // The handler reads what is left and meets the end or the error, so it learns of it; then
            // the source ends instead of waking the queue for ever. The job runs before the next poll.
            jobs.push_back([watch] {
                watch->handler->fire();
                watch->handler->cancel();
            });
            return;
        }
        signalfd_siginfo info;
        while (::read(watch->fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            std::lock_guard lock(mutex);
            if (!closed) jobs.push_back([watch] { watch->handler->fire(); });
        }
    }

    void run() {
        currentQueue = this;
        std::unique_lock lock(mutex);
        for (;;) {
            if (!stopping) collectDueTimersLocked();
            if (!jobs.empty()) {
                Job job = std::move(jobs.front());
                jobs.pop_front();
                lock.unlock();
                job();
                job = nullptr;  // whatever the job captured is released outside the lock
                lock.lock();
                continue;
            }
            if (stopping) break;

            std::erase_if(watches, [](const auto& watch) { return !watch->handler->isActive(); });
            std::vector<std::shared_ptr<Watch>> watched = watches;
            std::vector<pollfd> fds{{wakeFd.get(), POLLIN, 0}};
            for (const auto& watch : watched) fds.push_back({watch->fd, POLLIN, 0});
            timespec timeout{};
            const timespec* wait = nullptr;
            if (!timers.empty()) {
                timeout = toTimespec(std::max(Duration::zero(), std::chrono::duration_cast<Duration>(
                                                                    timers.begin()->first.first - Clock::now())));
                wait = &timeout;
            }
            sleeping = true;
            lock.unlock();

            if (::ppoll(fds.data(), fds.size(), wait, nullptr) < 0 && errno != EINTR) {
                // Nothing was looked at (no memory for the poll): the queue waits a while for a wake-up
                // rather than asking again at once, and then looks again.
                pollfd wakeOnly{wakeFd.get(), POLLIN, 0};
                ::poll(&wakeOnly, 1, 100);
                for (auto& entry : fds) entry.revents = 0;
            }
            std::uint64_t count = 0;
            [[maybe_unused]] auto drained = ::read(wakeFd.get(), &count, sizeof count);
            for (std::size_t i = 0; i < watched.size(); ++i) {
                const short events = fds[i + 1].revents;
                if (events & POLLIN || (!watched[i]->owned && hasEnded(events))) serve(watched[i], events);
            }

            lock.lock();
            sleeping = false;
        }
        for (auto& [key, timer] : timers) timer.state->cancel();
        timers.clear();
        watches.clear();
    }

    const std::string label;
    UniqueFd wakeFd;
    std::mutex mutex;
    std::deque<Job> jobs;
    std::map<std::pair<Clock::time_point, std::uint64_t>, Timer> timers;
    std::vector<std::shared_ptr<Watch>> watches;
    std::uint64_t nextSequence = 0;
    bool sleeping = false;
    bool stopping = false;
    bool closed = false;  // jobs are dropped instead of run
    std::thread thread;
};

SerialQueue::SerialQueue(std::string label) : impl_(std::make_shared<Impl>(std::move(label))) {
    // The thread shares the state, so a queue destroyed from its own job can finish on its own.
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wakeLocked();
    }
    if (isCurrent()) {
        impl_->thread.detach();
    } else {
        impl_->thread.join();
    }
}

const std::string& SerialQueue::label() const {
    return impl_->label;
}

bool SerialQueue::isCurrent() const {
    return currentQueue == impl_.get();
}

void SerialQueue::async(Job job) {
    impl_->enqueue(std::move(job));
}

void SerialQueue::close() {
    impl_->close();
}

TimerHandle SerialQueue::asyncAfter(Duration delay, Job job) {
    return impl_->arm(delay, Duration::zero(), std::move(job));
}

TimerHandle SerialQueue::every(Duration first, Duration interval, Job job) {
    if (interval <= Duration::zero()) throw std::invalid_argument("repeating timer needs a positive interval");
    return impl_->arm(first, interval, std::move(job));
}

QueueSource SerialQueue::signalSource(int signo, Job handler) {
    // Either mistake loses the signal silently: an unblocked one takes its default action (for
    // SIGTERM, the end of the process) and an ignored one is discarded before any descriptor sees it.
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    if (sigismember(&blocked, signo) != 1) {
        throw std::logic_error("signal " + std::to_string(signo) + " must be blocked before a signal source reads it");
    }
    struct sigaction current {};
    if (sigaction(signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        throw std::logic_error("signal " + std::to_string(signo) + " is ignored and would never arrive");
    }

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signo);
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "signalfd");
    return impl_->watch(
        std::make_shared<Watch>(fd, true, std::make_shared<detail::ScheduledAction>(std::move(handler), true)));
}

QueueSource SerialQueue::readableSource(int fd, Job handler) {
    return impl_->watch(
        std::make_shared<Watch>(fd, false, std::make_shared<detail::ScheduledAction>(std::move(handler), true)));
}

}  // namespace velora
