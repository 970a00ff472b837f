#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/url/UrlParts.h"

namespace velora::url {

// Splits a URL by the generic syntax of RFC 3986 and checks each component's characters.
// nullopt for text that is not a URI reference of that syntax (a bad character, a malformed
// percent-escape, a non-numeric or overlong port, an unclosed IP literal).
std::optional<UrlParts> parse(std::string_view text);

// `base` with `component` appended as path segments: exactly one "/" between them.
std::string appendingPath(std::string_view base, std::string_view component);

}  // namespace velora::url
