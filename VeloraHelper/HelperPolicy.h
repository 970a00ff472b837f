#pragma once

#include "platform/codesign/Requirement.h"
#include "runtime/Bytes.h"

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velora {

// What the installation allows, read once at start-up from the root-owned policy file.
struct HelperPolicy {
    std::string clientRequirement;  // "ClientRequirement": the code every client must be
    std::string coreRequirement;    // "CoreRequirement": the code the installed core must be
    uid_t allowedUID = 0;           // "AllowedUID": the one user whose processes may connect
    // The two requirements, read once here; no value for a text that is not a requirement, which
    // then nothing satisfies.
    std::optional<codesign::Requirement> clientCode;
    std::optional<codesign::Requirement> coreCode;

    // The policy file under `systemRoot`, or no value when the helper folder or the file is not
    // root's alone (owned by 0, not writable by group or others, the file a regular file reached
    // without a link), or when it cannot be read or parsed.
    static std::optional<HelperPolicy> load(const std::filesystem::path& systemRoot);

    // A property list (XML or binary) whose root is a dictionary holding, checked in this order,
    // "ClientRequirement" and "CoreRequirement" as strings and "AllowedUID" as an integer in
    // 1...4294967295. Other keys are ignored.
    static std::optional<HelperPolicy> parse(ByteView contents);

    static constexpr std::size_t maximumFileBytes = 1 << 20;
};

}  // namespace velora
