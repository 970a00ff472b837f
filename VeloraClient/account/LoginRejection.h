#pragma once

#include <optional>
#include <string_view>

namespace velora::LoginRejection {

// A non-blank machine code decides alone ("invalid_credentials" in any case, trimmed); without
// one, the reason's wording does, its white space removed and its letters lower-cased.
bool isInvalidCredentials(std::optional<std::string_view> message, std::optional<std::string_view> code);

}  // namespace velora::LoginRejection
