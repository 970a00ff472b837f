/*
 * Gives each transport failure a fixed text; the texts are literals, so what() allocates nothing,
 * and a value outside the enum yields the bare class name.
 */
#include "VeloraShared/LegacyRPC/LegacyRPCError.h"

namespace velora {

const char* LegacyRPCError::what() const noexcept {
    switch (value_) {
        case io:
            return "LegacyRPCError.io";
        case timeout:
            return "LegacyRPCError.timeout";
        case closed:
            return "LegacyRPCError.closed";
        case invalidFrame:
            return "LegacyRPCError.invalidFrame";
        case identity:
            return "LegacyRPCError.identity";
    }
    return "LegacyRPCError";
}

}  // namespace velora
