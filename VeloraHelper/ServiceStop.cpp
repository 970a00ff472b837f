#include "VeloraHelper/ServiceStop.h"

#include <poll.h>
#include <signal.h>

// glibc 2.36 declares these without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

#include <cerrno>
#include <charconv>

#include "runtime/UniqueFd.h"

namespace velora {

int stopService(std::string_view pid, std::chrono::milliseconds bound) {
    if (pid.empty()) return 0;  // the helper has ended already: the manager knows no main process
    pid_t number = 0;
    const auto [end, error] = std::from_chars(pid.data(), pid.data() + pid.size(), number);
    if (error != std::errc() || end != pid.data() + pid.size() || number <= 0) return 1;
    // Through its descriptor, so the wait is for this process whatever takes its number after it.
    const UniqueFd helper(::pidfd_open(number, 0));
    if (!helper) return errno == ESRCH ? 0 : 1;
    if (::pidfd_send_signal(helper.get(), SIGTERM, nullptr, 0) != 0) return errno == ESRCH ? 0 : 1;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 1;
        pollfd ended{helper.get(), POLLIN, 0};
        const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
        if (ready > 0) return 0;
        if (ready < 0 && errno != EINTR) return 1;
    }
}

}  // namespace velora
