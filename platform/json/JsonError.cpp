/*
 * Stores the kind beside the message and derives the numeric code from it on request.
 */
#include "platform/json/JsonError.h"

namespace velora {

JsonError::JsonError(Kind kind, const std::string& detail) : std::runtime_error(detail), kind_(kind) {}

std::int64_t JsonError::code() const {
    switch (kind_) {
        case Kind::dataCorrupted:
        case Kind::typeMismatch:
            return 4864;
        case Kind::keyNotFound:
        case Kind::valueNotFound:
            return 4865;
    }
    // Reached only by a value outside the four enumerators, all handled above.
    return 4864;
}

}  // namespace velora
