/*
 * Keeps one serial queue per process id: a call from a process whose id differs from the
 * remembered one replaces the remembered queue.
 */
#include "platform/process/Reaper.h"

#include <unistd.h>

#include <memory>
#include <mutex>

namespace velora::process {

SerialQueue& reaper() {
    static std::mutex lock;
    static pid_t owner = 0;
    static SerialQueue* queue = nullptr;
    std::lock_guard guard(lock);
    if (owner != ::getpid()) {
        // The first call lands here too, as `owner` starts at 0, which getpid() never returns.
        queue = std::make_unique<SerialQueue>("com.tesmora.process.reaper").release();
        owner = ::getpid();
    }
    return *queue;
}

}  // namespace velora::process
