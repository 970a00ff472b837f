#pragma once

#include "runtime/SerialQueue.h"

namespace velora::process {

// The one thread of this process that looks after its children: it watches the process descriptor
// of each child and the pipes their output comes through, and keeps their time limits and kill
// graces. Made at first use and never destroyed; a process made by fork() has none of its parent's
// threads, so it gets one of its own. Its jobs must not wait: every child's end and output waits
// for them.
SerialQueue& reaper();

}  // namespace velora::process
