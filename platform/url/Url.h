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

// The text of a URL made of these components, nothing escaped or normalised; nullopt when they
// cannot form one (an authority without a host, a path that does not start with "/" after an
// authority, a path starting with "//" without one).
std::optional<std::string> build(const UrlParts& parts);

// `base` with `component` appended as path segments: exactly one "/" between them.
std::string appendingPath(std::string_view base, std::string_view component);

}  // namespace velora::url
