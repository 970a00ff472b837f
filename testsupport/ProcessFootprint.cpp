#include "testsupport/ProcessFootprint.h"

#include <filesystem>
#include <iterator>

namespace velora::testing {
namespace {

std::size_t entries(const char* folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

}  // namespace

std::size_t openDescriptors() {
    return entries("/proc/self/fd");
}

std::size_t runningThreads() {
    return entries("/proc/self/task");
}

}  // namespace velora::testing
