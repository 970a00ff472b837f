#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "platform/process/Process.h"

namespace velora {

// What a status request is answered with, as the core manager's queue last left it: the core whose
// start had succeeded then (none during a start) and the status text. Posted on the queue, read from any thread, so
// that a status is answered also while the queue waits on a child (a store tool up to its deadline).
class StatusBoard {
public:
    explicit StatusBoard(std::string text) : text_(std::move(text)) {}

    void post(std::shared_ptr<process::Process> core, std::string text) {
        const std::scoped_lock guard(lock_);
        core_ = std::move(core);
        text_ = std::move(text);
    }

    // Whether that core is running now, and the text.
    std::pair<bool, std::string> read() const {
        const std::scoped_lock guard(lock_);
        return {core_ && core_->isRunning(), text_};
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<process::Process> core_;
    std::string text_;
};

}  // namespace velora
