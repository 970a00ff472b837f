/*
 * Gathers the facts about this machine and wraps them, with the credentials, in the login body.
 * `current` pulls the values through the callbacks of a `Sources`, so the gathering logic itself
 * never touches the system. `toJson` then fixes the key order, and `DeviceLoginRequest::encoded`
 * nests that object under "device".
 */
#include "VeloraClient/account/ClientDeviceInformation.h"

#include "VeloraClient/account/InstallationIdentityStore.h"
#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"
#include "platform/system/SystemInformation.h"
#include "platform/system/SystemVersion.h"

namespace velora {
namespace {

constexpr std::int32_t kCpuTypeX86 = 7;
// This is 0x01000000 + 7: the x86 type with Mach's 64-bit flag added.
constexpr std::int32_t kCpuTypeX86_64 = 16'777'223;

}  // namespace

ClientDeviceInformation::Sources ClientDeviceInformation::Sources::system() {
    // The version is read here, once for each `Sources`; the callbacks below ask again whenever
    // they are called.
    const auto version = system::SystemVersion::installed();
    return Sources{
        .installationID = [] { return InstallationIdentityStore::shared().encryptedValue(); },
        .physicalMemory = [] { return system::physicalMemory(); },
        .integer = [](std::string_view name) { return system::integerByName(name); },
        .appVersion = [] { return ClientVersion::version(); },
        .osMajor = version.major,
        .osMinor = version.minor,
        .osPatch = 0,
    };
}

ClientDeviceInformation ClientDeviceInformation::current() {
    return current(Sources::system());
}

ClientDeviceInformation ClientDeviceInformation::current(const Sources& sources) {
    const std::uint64_t memory = sources.physicalMemory();
    // Zero or more than 2^50 bytes (1 PiB) counts as unknown. The one flag steers both memory
    // fields, so a size is present exactly when the source is "os_visible".
    const bool memoryUsable = memory > 0 && memory <= maximumMemoryBytes;
    ClientDeviceInformation device;
    device.installation_id = sources.installationID();
    device.os_version =
        std::to_string(sources.osMajor) + "." + std::to_string(sources.osMinor) + "." + std::to_string(sources.osPatch);
    device.os_arch = operatingSystemArchitecture(sources.integer);
    device.app_arch = applicationArchitecture;
    if (memoryUsable) device.ram_total_bytes = memory;
    device.ram_source = memoryUsable ? "os_visible" : "unknown";
    device.app_version = sources.appVersion();
    return device;
}

std::string ClientDeviceInformation::operatingSystemArchitecture(
    const std::function<std::optional<std::int32_t>(std::string_view)>& integer) {
    // Asked first because a translated process runs on ARM hardware whatever the other answers
    // say. An integer the system does not know is an empty optional, which equals neither 1 nor 0.
    if (integer("sysctl.proc_translated") == 1) return "arm64";
    if (const auto arm64 = integer("hw.optional.arm64"))
        return *arm64 == 1 ? "arm64" : std::string(applicationArchitecture);
    // A process known to be untranslated runs natively, so the machine has the application's own
    // architecture.
    if (integer("sysctl.proc_translated") == 0) return std::string(applicationArchitecture);
    const auto cpuType = integer("hw.cputype");
    if (cpuType == kCpuTypeX86_64 || cpuType == kCpuTypeX86) return "x64";
    return "unknown";
}

nlohmann::ordered_json ClientDeviceInformation::toJson() const {
    nlohmann::ordered_json json;
    json["schema"] = schema;
    json["installation_id"] = installation_id;
    json["platform"] = platform;
    json["os_version"] = os_version;
    json["os_arch"] = os_arch;
    json["app_arch"] = app_arch;
    if (ram_total_bytes) json["ram_total_bytes"] = *ram_total_bytes;
    json["ram_source"] = ram_source;
    json["app_version"] = app_version;
    return json;
}

std::string DeviceLoginRequest::encoded() const {
    nlohmann::ordered_json json;
    json["email"] = email;
    json["passwd"] = passwd;
    json["device"] = device.toJson();
    // With its default error handling `dump` throws when a string is not valid UTF-8.
    return json.dump();
}

}  // namespace velora
