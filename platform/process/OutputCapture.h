#pragma once

#include "platform/process/Process.h"
#include "runtime/Bytes.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace velora::process {

struct CapturedRun {
    std::int32_t status = 0;
    Bytes output;
    // More than the cap arrived: the child was killed and `output` holds what came before.
    bool overflowed = false;
    // A signal ended the child (`status` is its number): the deadline's kill, or any other.
    bool signaled = false;
};

// Launches `process` (set up but for its standard output and termination handler, which this takes)
// with its standard output read on the reaper while it runs, and hands `done` the run, on the reaper,
// once the child has ended or been given up and its output has been read: what a child it started
// still holds open is read as far as it goes then. The child is killed as soon as its output passes
// `outputCap` bytes. Throws std::system_error when the child cannot start; `done` is then never
// called.
void captureOutput(const std::shared_ptr<Process>& process, std::size_t outputCap,
                   std::function<void(CapturedRun)> done);

}  // namespace velora::process
