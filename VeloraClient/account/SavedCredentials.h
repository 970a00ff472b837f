#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Bytes.h"

namespace velora {

// The remembered account: e-mail, password, the last accepted login reply and the node URIs of
// the last node list, kept as compact JSON in one keychain item.
struct SavedCredentials {
    std::string email;
    std::string password;
    std::optional<Bytes> loginResponse;
    std::optional<std::vector<std::string>> cachedNodeURIs;

    // Keys in field order, absent fields left out, the reply as standard Base64.
    std::string encoded() const;
    // Throws the JSON reader's error for anything but the record's shape, and for a reply that
    // is not Base64.
    static SavedCredentials decode(std::string_view json);

    friend bool operator==(const SavedCredentials&, const SavedCredentials&) = default;
};

}  // namespace velora
