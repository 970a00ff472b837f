#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velora {

// The record of this installation and machine that every login request carries. Only encoded.
struct ClientDeviceInformation {
    // Where `current` reads each value; tests replace them.
    struct Sources {
        std::function<std::string()> installationID;  // throws the identity's VeloraError
        std::function<std::uint64_t()> physicalMemory;
        std::function<std::optional<std::int32_t>(std::string_view)> integer;
        std::function<std::string()> appVersion;
        int osMajor = 0;
        int osMinor = 0;
        int osPatch = 0;

        // The shared installation identity, the system's answers and the installation's version.
        static Sources system();
    };

    static constexpr std::int64_t schema = 1;
    static constexpr std::string_view platform = "macos";
    static constexpr std::string_view applicationArchitecture = "x64";
    static constexpr std::uint64_t maximumMemoryBytes = std::uint64_t{1} << 50;

    std::string installation_id;
    std::string os_version;
    std::string os_arch;
    std::string app_arch;
    std::optional<std::uint64_t> ram_total_bytes;
    std::string ram_source;
    std::string app_version;

    // Gathered afresh at every call; throws the installation identity's error, giving no record.
    static ClientDeviceInformation current();
    static ClientDeviceInformation current(const Sources& sources);

    // "arm64", "x64" or "unknown", from the system-control integers by name.
    static std::string operatingSystemArchitecture(
        const std::function<std::optional<std::int32_t>(std::string_view)>& integer);

    // Keys in field order, schema and platform included, an absent memory size left out.
    nlohmann::ordered_json toJson() const;
};

// The body of a login request: the address as the login sends it, the password as typed.
struct DeviceLoginRequest {
    std::string email;
    std::string passwd;
    ClientDeviceInformation device;

    // Compact UTF-8 JSON.
    std::string encoded() const;
};

}  // namespace velora
