#pragma once

#include <string>
#include <utility>
#include <vector>

namespace velora::testing {

// A program for a forked child to run: everything the child needs is laid out before the fork, so
// that between the fork and the exec it makes only async-signal-safe calls.
struct ChildProgram {
    std::vector<std::string> argv;                 // argv[0] is the program, searched in PATH without a slash
    std::vector<std::string> environment;          // "NAME=value", set over the test's own environment
    std::vector<std::pair<int, int>> descriptors;  // {number in the child, descriptor of the test}
};

}  // namespace velora::testing
