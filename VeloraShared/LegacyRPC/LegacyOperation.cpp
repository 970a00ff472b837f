/*
 * Maps operations to their wire names and back, with the switch as the single source of the names.
 */
#include "VeloraShared/LegacyRPC/LegacyOperation.h"

namespace velora {

std::string_view rawValue(LegacyOperation operation) {
    switch (operation) {
        case LegacyOperation::start:
            return "start";
        case LegacyOperation::stop:
            return "stop";
        case LegacyOperation::status:
            return "status";
    }
    return {};
}

std::optional<LegacyOperation> legacyOperation(std::string_view rawValue) {
    // A new operation must be added to this list too, or its name will not be recognized.
    for (const auto operation : {LegacyOperation::start, LegacyOperation::stop, LegacyOperation::status}) {
        // Qualified because the parameter hides the function of the same name.
        if (velora::rawValue(operation) == rawValue) return operation;
    }
    return std::nullopt;
}

}  // namespace velora
