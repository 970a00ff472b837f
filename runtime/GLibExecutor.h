#pragma once

#include <memory>

#include "runtime/MainExecutor.h"

// GLib's own declaration, without pulling its headers into every user of the executor.
using GMainContext = struct _GMainContext;

namespace velora {

// The application's main executor: jobs and timers are sources of a GLib main context, dispatched
// by the thread that runs that context's loop (the main thread of the application). `post` and the
// timers may be called from any thread and wake the loop. Posted jobs run in FIFO order, each batch
// after the current dispatch; timers have microsecond resolution on the monotonic clock.
//
// Destruction removes every source of this executor from the context; jobs not yet run are
// dropped and tasks suspended on it are released.
class GLibExecutor final : public MainExecutor {
public:
    // nullptr: the process's global default context.
    explicit GLibExecutor(GMainContext* context = nullptr);
    ~GLibExecutor() override;

    void post(Job job) override;
    TimerHandle after(Duration delay, Job job) override;
    TimerHandle every(Duration first, Duration interval, Job job) override;
    WallTime now() const override;
    Duration uptime() const override;

    // Runs the context's loop on the calling thread until quit().
    void run();
    // Any thread; also before run(), which then returns at once.
    void quit();
    // One iteration of the context; returns whether something was dispatched.
    bool iterate(bool mayBlock);

    GMainContext* context() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace velora
