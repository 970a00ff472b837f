/*
 * Answers questions about memory and processor type from sysconf and uname. The one-argument
 * lookup fetches the machine name and defers to the two-argument one, which depends only on its
 * arguments.
 */
#include "platform/system/SystemInformation.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <string>

namespace velora::system {
namespace {

constexpr std::int32_t kCpuTypeX86 = 7;
constexpr std::int32_t kCpuTypeX86_64 = 16'777'223;
constexpr std::int32_t kCpuTypeArm64 = 16'777'228;

std::string machineName() {
    struct utsname names {};
    // A failed call gives an empty name, which matches no architecture below, so the lookup
    // answers nothing.
    if (::uname(&names) != 0) return {};
    return names.machine;
}

}  // namespace

std::uint64_t physicalMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || pageSize <= 0) return 0;
    // Both factors are widened first, so the product is computed in 64 bits even where long is 32.
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::int32_t> integerByName(std::string_view name) {
    return integerByName(name, machineName());
}

std::optional<std::int32_t> integerByName(std::string_view name, std::string_view machine) {
    if (name == "hw.optional.arm64") {
        if (machine == "aarch64") return 1;
        return std::nullopt;
    }
    if (name == "hw.cputype") {
        if (machine == "x86_64") return kCpuTypeX86_64;
        if (machine == "i386" || machine == "i686") return kCpuTypeX86;
        if (machine == "aarch64") return kCpuTypeArm64;
    }
    return std::nullopt;
}

}  // namespace velora::system
