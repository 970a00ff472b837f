#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "VeloraShared/LegacyRPC/LegacyOperation.h"
#include "runtime/Bytes.h"

namespace velora {

// One request of the socket transport: {"operation": "start"|"stop"|"status",
// "configuration": standard Base64}, the configuration only when present.
struct LegacyRequest {
    static constexpr std::size_t maxConfigurationBytes = 33'554'432;

    LegacyOperation operation;
    std::optional<Bytes> configuration;

    explicit LegacyRequest(LegacyOperation operation, std::optional<Bytes> configuration = std::nullopt)
        : operation(operation), configuration(std::move(configuration)) {}

    // Start with a configuration of at most maxConfigurationBytes (an empty one included); stop and
    // status without one.
    bool hasValidShape() const;

    std::string encode() const;
    // Throws the JSON library's exceptions (nlohmann::json::exception) for text that is not JSON,
    // nests too deeply, lacks "operation", has a key of the wrong type, an unknown operation or a
    // configuration that is not strict Base64. A null configuration is the same as none; keys
    // that are not listed are ignored.
    static LegacyRequest decode(std::string_view json);

    bool operator==(const LegacyRequest&) const = default;
};

}  // namespace velora
