// The helper under its own unit on a real systemd: a Debian system booted with systemd-nspawn, the
// helper installed in it by the installation script, every path driven through the signed test
// client as the allowed user (booted-unit/booted-unit.sh says what it checks). Only a real systemd
// applies what the unit sets (its system call filter, device policy, address families, descriptor
// limit and kill mode), so a setting that breaks a path shows here and nowhere else.
#include "VeloraHelper/HelperPaths.h"
#include "testsupport/ChildProcess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace velora::testing {
namespace {

using namespace std::chrono_literals;

// The script's own bound on everything (a cold debootstrap on a slow mirror included) stays inside
// the test's limit, so its clean-up always runs.
constexpr auto scriptLimit = 1200s;

TEST(BootedUnit, EveryPathOfTheHelperWorksUnderItsUnitAsInstalled) {
    const HelperPaths installed("/");
    const std::pair<const char*, std::string> options[] = {
        {"--client", HELPER_TEST_CLIENT_PATH},        {"--helper", VELORA_HELPER_PATH},
        {"--store-tool", VELORA_PROXY_STORE_PATH},    {"--core", STAND_IN_CORE_PATH},
        {"--install-script", INSTALL_SERVICE_SCRIPT}, {"--codesign", CODESIGN_TOOL_PATH},
        {"--name-server", LAN_NAME_SERVER_PATH},      {"--endpoint", installed.xpcEndpoint().string()},
        {"--run-root", installed.runRoot().string()}, {"--journal", installed.journal().string()},
    };
    std::vector<std::string> arguments = {BOOTED_UNIT_SCRIPT};
    for (const auto& [option, value] : options) arguments.insert(arguments.end(), {option, value});
    const auto result = runProcess(arguments, {.timeout = scriptLimit});
    if (result.exitCode == 77) {
        const auto at = result.out.rfind("skip: ");
        GTEST_SKIP() << (at == std::string::npos ? result.out : result.out.substr(at + 6));
    }
    // Each check that failed is a failure of its own; the whole output follows once.
    std::istringstream lines(result.out);
    int failed = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("FAIL ", 0) == 0) {
            ADD_FAILURE() << line.substr(5);
            ++failed;
        }
    }
    EXPECT_FALSE(result.timedOut) << "the script did not end within its limit";
    EXPECT_EQ(result.exitCode, 0) << "the script ended otherwise";
    if (failed || !result.succeeded())
        ADD_FAILURE() << result.out << result.err;
    else
        std::cout << result.out;  // the figures it notes: the core's limits, the unit's exposure
}

}  // namespace
}  // namespace velora::testing
