#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

// What the device record tells the service about the machine.
namespace velora::system {

// The installed physical memory in bytes; 0 when the system does not tell.
std::uint64_t physicalMemory();

// The few system-control integers the device record asks for, answered from what Linux knows:
// "hw.optional.arm64" (1 on aarch64), "hw.cputype" (the CPU type number of the machine's
// architecture); nothing for any other name, "sysctl.proc_translated" included (no translation).
std::optional<std::int32_t> integerByName(std::string_view name);

// The same answers for a given machine name, as uname(2) reports it.
std::optional<std::int32_t> integerByName(std::string_view name, std::string_view machine);

}  // namespace velora::system
