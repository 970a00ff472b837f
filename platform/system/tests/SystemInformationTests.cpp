/*
 * Checks the lookup against a table of machine names, then against the machine running the test.
 */
#include "platform/system/SystemInformation.h"

#include <gtest/gtest.h>

namespace velora::system {
namespace {

TEST(SystemInformation, NamesAnsweredForEachMachine) {
    struct Case {
        std::string_view name;
        std::string_view machine;
        std::optional<std::int32_t> value;
    };
    // An empty {} expects no answer at all, which differs from an answer of 0: "hw.optional.arm64"
    // on x86_64 is absent, not 0.
    const Case cases[] = {
        {"hw.cputype", "x86_64", 16'777'223},
        {"hw.cputype", "i686", 7},
        {"hw.cputype", "i386", 7},
        {"hw.cputype", "aarch64", 16'777'228},
        {"hw.cputype", "riscv64", {}},
        {"hw.optional.arm64", "aarch64", 1},
        {"hw.optional.arm64", "x86_64", {}},
        {"sysctl.proc_translated", "x86_64", {}},
        {"sysctl.proc_translated", "aarch64", {}},
        {"kern.osrelease", "x86_64", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(integerByName(c.name, c.machine), c.value) << c.name << " " << c.machine;
}

// The calls with one argument take the name from uname, so exact values are expected only in
// x86_64 builds.
TEST(SystemInformation, ThisMachine) {
    EXPECT_GT(physicalMemory(), 0u);
#if defined(__x86_64__)
    EXPECT_EQ(integerByName("hw.cputype"), 16'777'223);
    EXPECT_EQ(integerByName("hw.optional.arm64"), std::nullopt);
#endif
}

}  // namespace
}  // namespace velora::system
