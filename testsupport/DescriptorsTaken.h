#pragma once

#include <sys/resource.h>

#include <vector>

#include "runtime/UniqueFd.h"

namespace velora::testing {

// Every descriptor this process may still open but `free` of them, taken under a lowered limit, and
// given back with the limit at its end. Other threads of the process run short as well meanwhile:
// take it on the thread whose calls are to run short, with nothing else opening descriptors.
class DescriptorsTaken {
public:
    explicit DescriptorsTaken(int free = 0);
    ~DescriptorsTaken();
    DescriptorsTaken(const DescriptorsTaken&) = delete;
    DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

private:
    rlimit limit_{};
    std::vector<UniqueFd> taken_;
};

// No descriptor can be made, by any thread, until it ends, whatever is closed meanwhile: the limit
// is put at zero, and back at its end.
class NoNewDescriptors {
public:
    NoNewDescriptors();
    ~NoNewDescriptors();
    NoNewDescriptors(const NoNewDescriptors&) = delete;
    NoNewDescriptors& operator=(const NoNewDescriptors&) = delete;

private:
    rlimit limit_{};
};

}  // namespace velora::testing
