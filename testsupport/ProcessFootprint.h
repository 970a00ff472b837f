#pragma once

#include <cstddef>

namespace velora::testing {

// What this process holds now, for tests that show it does not grow with use.
std::size_t openDescriptors();
std::size_t runningThreads();

}  // namespace velora::testing
