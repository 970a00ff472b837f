/*
 * Switches the calling thread's network namespace and switches it back on destruction, so the
 * object must be destroyed on the thread that made it.
 */
#include "testsupport/NamespaceEntry.h"

#include <fcntl.h>
#include <sched.h>

#include <cerrno>
#include <system_error>

namespace velora::testing {

NamespaceEntry::NamespaceEntry(const std::string& name)
    : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    UniqueFd target(::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    // When this throws the destructor does not run, and the thread has not moved.
    if (!previous_ || !target || ::setns(target.get(), CLONE_NEWNET) != 0)
        throw std::system_error(errno, std::generic_category(), "entering network namespace " + name);
}

NamespaceEntry::~NamespaceEntry() {
    ::setns(previous_.get(), CLONE_NEWNET);
}

}  // namespace velora::testing
