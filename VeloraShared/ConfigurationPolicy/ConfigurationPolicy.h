#pragma once

#include <cstddef>

#include "VeloraShared/ConfigurationPolicy/Invalid.h"
#include "runtime/Bytes.h"

// The fixed policy between the application and the core: only the narrow configuration the
// application's builder produces is accepted, its "log" section is replaced, and the document
// is written again with sorted keys. Nothing is repaired or dropped.
namespace velora::ConfigurationPolicy {

inline constexpr std::size_t maximumDocumentBytes = 33'554'432;

// Returns the rewritten document (compact JSON, keys sorted at every depth). Throws Invalid for
// every violation (a document over `maximumDocumentBytes` before it is read), and the JSON
// reader's or writer's own nlohmann::json::exception unchanged.
Bytes validate(ByteView document);

}  // namespace velora::ConfigurationPolicy
