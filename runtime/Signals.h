#pragma once

#include <initializer_list>

namespace velora {

// Signals that a program reads through a signal source (SerialQueue::signalSource) must be blocked
// in every thread, or the kernel delivers them by their default action instead. Threads inherit
// the mask of the thread that starts them, so `main` calls this before any thread exists.
// Throws std::system_error when the mask cannot be changed.
void blockSignals(std::initializer_list<int> signals);

// Whether `signo` arrived while blocked and has not been read yet (by this thread or the process).
bool isSignalPending(int signo);

}  // namespace velora
