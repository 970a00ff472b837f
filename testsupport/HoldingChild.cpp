#include "testsupport/HoldingChild.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace velora::testing {

HoldingChild::HoldingChild(uid_t uid, gid_t gid, std::function<bool()> acquire) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    child_.emplace(uid, gid, [&]() -> int {
        ::close(ready[0]);
        if (!acquire()) return 2;
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) return 3;
        for (;;) ::pause();
    });
    ::close(ready[1]);
    char byte = 0;
    // The child's end closes when it exits, so a failed child never leaves this read waiting.
    ssize_t n = ::read(ready[0], &byte, 1);
    ::close(ready[0]);
    if (n != 1) throw std::runtime_error("the holding child did not take hold");
}

}  // namespace velora::testing
