#pragma once

#include <chrono>
#include <functional>

#include "runtime/ManualExecutor.h"

namespace velora::testing {

// Polls `condition` every few milliseconds until it holds or the time is up; the condition's last
// answer. Tests wait for events with this, never with a fixed sleep. The bound is generous: on a
// loaded machine a sanitized helper can take seconds to end a core and restore the settings, and
// only a failing test waits it out.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `executor`'s jobs until `condition` holds or the real time is up, looking again at least
// every 10 ms for changes that post nothing (files another process writes). Virtual time stays.
bool eventuallyOn(ManualExecutor& executor, const std::function<bool()>& condition,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velora::testing
