#pragma once

#include <chrono>
#include <functional>

namespace velora::testing {

// Polls `condition` every few milliseconds until it holds or the time is up; the condition's last
// answer. Tests wait for events with this, never with a fixed sleep.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace velora::testing
