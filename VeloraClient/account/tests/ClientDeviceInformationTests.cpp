/*
 * Checks how a device record is built from injected sources and what the login request makes of
 * it. The first test feeds the architecture rule a table of system-control values and notes which
 * names it looked up. The others start from sources(), change one source at most, and look at the
 * JSON or the error that comes out. The last one reads the running machine, with only the identity
 * source replaced.
 */
#include "VeloraClient/account/ClientDeviceInformation.h"

#include <gtest/gtest.h>

#include <map>

#include "VeloraClient/account/VeloraError.h"
#include "platform/json/JsonReader.h"

namespace velora {
namespace {

using Integers = std::map<std::string, std::int32_t, std::less<>>;

// A system-control table that records which names were asked.
struct Table {
    Integers values;
    std::vector<std::string> asked;

    // The callable holds a pointer to this table, so the table must outlive it. A name is recorded
    // before the lookup, so names with no value are recorded too.
    std::function<std::optional<std::int32_t>(std::string_view)> integer() {
        return [this](std::string_view name) -> std::optional<std::int32_t> {
            asked.emplace_back(name);
            const auto found = values.find(name);
            if (found == values.end()) return std::nullopt;
            return found->second;
        };
    }
};

ClientDeviceInformation::Sources sources(std::uint64_t memory = 17'179'869'184) {
    return {
        .installationID = [] { return std::string(86, 'Q') + "=="; },
        .physicalMemory = [memory] { return memory; },
        .integer = [](std::string_view name) -> std::optional<std::int32_t> {
            // With only this name answered, the architecture rule falls through to the CPU type,
            // which is why the record below expects "x64".
            if (name == "hw.cputype") return 16'777'223;
            return std::nullopt;
        },
        .appVersion = [] { return std::string("2.4.1"); },
        .osMajor = 13,
        .osMinor = 0,
        .osPatch = 0,
    };
}

TEST(ClientDeviceInformation, ArchitectureDecision) {
    struct Case {
        Integers values;
        std::string arch;
        bool cpuTypeAsked;
    };
    // Either of the first two names settles the answer when present, even with the value 0:
    // translated = 0 alone gives "x64" although the CPU type is 99. A 1 in either gives "arm64".
    // The CPU type counts only when both are absent.
    const Case cases[] = {
        {{{"sysctl.proc_translated", 1}, {"hw.optional.arm64", 0}}, "arm64", false},
        {{{"hw.optional.arm64", 1}}, "arm64", false},
        {{{"hw.optional.arm64", 0}, {"hw.cputype", 99}}, "x64", false},
        {{{"sysctl.proc_translated", 0}, {"hw.cputype", 99}}, "x64", false},
        {{{"hw.cputype", 16'777'223}}, "x64", true},
        {{{"hw.cputype", 7}}, "x64", true},
        {{{"hw.cputype", 16'777'228}}, "unknown", true},
        {{}, "unknown", true},
    };
    for (const auto& c : cases) {
        Table table{c.values};
        EXPECT_EQ(ClientDeviceInformation::operatingSystemArchitecture(table.integer()), c.arch);
        EXPECT_EQ(std::ranges::count(table.asked, "hw.cputype") > 0, c.cpuTypeAsked) << c.arch;
    }
}

TEST(ClientDeviceInformation, RecordAndBody) {
    const auto device = ClientDeviceInformation::current(sources());
    const DeviceLoginRequest request{" Keep@Case.test", " pass word ", device};
    // Spaces and letter case in the address and password must pass through unchanged, and the
    // whole-string comparison also fixes the field order.
    EXPECT_EQ(request.encoded(),
              R"({"email":" Keep@Case.test","passwd":" pass word ","device":{"schema":1,"installation_id":")" +
                  std::string(86, 'Q') +
                  R"(==","platform":"macos","os_version":"13.0.0","os_arch":"x64","app_arch":"x64",)"
                  R"("ram_total_bytes":17179869184,"ram_source":"os_visible","app_version":"2.4.1"}})");
}

TEST(ClientDeviceInformation, MemoryIsSentOnlyWithinItsBounds) {
    struct Case {
        std::uint64_t memory;
        bool sent;
    };
    // Both ends are inclusive: 1 and 2^50 are sent, while 0 and 2^50 + 1 are left out and turn the
    // source into "unknown".
    for (const auto& c : {Case{std::uint64_t{1} << 50, true}, Case{(std::uint64_t{1} << 50) + 1, false}, Case{0, false},
                          Case{1, true}}) {
        const auto device = ClientDeviceInformation::current(sources(c.memory));
        const auto json = device.toJson();
        EXPECT_EQ(json.contains("ram_total_bytes"), c.sent) << c.memory;
        EXPECT_EQ(json["ram_source"], c.sent ? "os_visible" : "unknown");
        EXPECT_EQ(json.value("ram_total_bytes", std::uint64_t{0}), c.sent ? c.memory : 0);
        // A missing figure must be an absent key; the search covers the whole text, so a null in
        // another field fails as well.
        EXPECT_EQ(device.toJson().dump().find("null"), std::string::npos);
    }
}

TEST(ClientDeviceInformation, IdentityFailureGivesNoRecord) {
    for (const auto failure : {VeloraError::deviceIdentityDamaged, VeloraError::deviceIdentityUnavailable}) {
        auto failing = sources();
        // The identity source's error has to reach the caller with its case intact, not as a
        // record lacking an identifier.
        failing.installationID = [failure]() -> std::string { throw VeloraError(failure); };
        try {
            ClientDeviceInformation::current(failing);
            ADD_FAILURE() << "a record without an identity";
        } catch (const VeloraError& error) {
            EXPECT_EQ(error.value(), failure);
        }
    }
}

TEST(ClientDeviceInformation, SystemSourcesOnThisMachine) {
    auto system = ClientDeviceInformation::Sources::system();
    system.installationID = [] { return std::string("sealed"); };
    const auto device = ClientDeviceInformation::current(system);
    EXPECT_EQ(device.os_version, "13.0.0");
    EXPECT_TRUE(device.ram_total_bytes.has_value());
    EXPECT_EQ(device.app_arch, "x64");
#if defined(__x86_64__)
    // The system's architecture depends on the machine, so it is compared on x86-64 builds only;
    // the app's is expected to be "x64" on every build.
    EXPECT_EQ(device.os_arch, "x64");
#endif
}

}  // namespace
}  // namespace velora
