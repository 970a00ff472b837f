/*
 * Makes a process run short of descriptors, either by opening /dev/null until open fails or by
 * lowering the soft limit to zero, and undoes it on destruction.
 */
#include "testsupport/DescriptorsTaken.h"

#include <fcntl.h>

#include <algorithm>
#include <stdexcept>

namespace velora::testing {

DescriptorsTaken::DescriptorsTaken(int free) {
    ::getrlimit(RLIMIT_NOFILE, &limit_);
    // A lowered limit, so that taking every slot below it is quick.
    rlimit lowered = limit_;
    // The minimum never raises a limit that is already lower.
    lowered.rlim_cur = std::min<rlim_t>(limit_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));) taken_.push_back(std::move(fd));
    if (static_cast<int>(taken_.size()) < free) {
        taken_.clear();
        ::setrlimit(RLIMIT_NOFILE, &limit_);
        throw std::runtime_error("fewer descriptors free than are to be left");
    }
    // With 1000 taken and 3 to be left, the last three are closed and 997 stay.
    taken_.resize(taken_.size() - static_cast<std::size_t>(free));
}

DescriptorsTaken::~DescriptorsTaken() {
    taken_.clear();
    ::setrlimit(RLIMIT_NOFILE, &limit_);
}

NoNewDescriptors::NoNewDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &limit_);
    rlimit none = limit_;
    // Descriptors already open keep working.
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_NOFILE, &none);
}

NoNewDescriptors::~NoNewDescriptors() {
    ::setrlimit(RLIMIT_NOFILE, &limit_);
}

}  // namespace velora::testing
