/*
 * Looks up a header of a recorded request by scanning the fields in order.
 */
#include "testsupport/https/RecordedRequest.h"

#include <algorithm>
#include <cctype>

namespace velora::testing {

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [fieldName, value] : headers) {
        const bool same =
            fieldName.size() == name.size() &&
            std::equal(fieldName.begin(), fieldName.end(), name.begin(), [](char a, char b) {
                // tolower() needs a value in unsigned char's range, so a byte above 127 must not
                // arrive as a negative char.
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            });
        if (same) return value;
    }
    return std::nullopt;
}

}  // namespace velora::testing
