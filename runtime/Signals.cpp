/*
 * Adds signals to the calling thread's blocked mask and checks whether one is pending.
 */
#include "runtime/Signals.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

namespace velora {

void blockSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signo : signals) {
        if (sigaddset(&set, signo) != 0) throw std::system_error(errno, std::generic_category(), "sigaddset");
    }
    // SIG_BLOCK adds to the existing mask, and the error comes back as the return value, not in
    // errno.
    if (int error = pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
        throw std::system_error(error, std::generic_category(), "pthread_sigmask");
    }
}

bool isSignalPending(int signo) {
    sigset_t pending;
    sigemptyset(&pending);
    // A failed query counts as not pending.
    if (sigpending(&pending) != 0) return false;
    return sigismember(&pending, signo) == 1;
}

}  // namespace velora
