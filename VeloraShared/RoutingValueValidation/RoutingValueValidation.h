#pragma once

#include <string_view>

// Checks of single values of routing rules. Neither trims nor lower-cases its input.
namespace velora::RoutingValueValidation {

// A domain name of at most 253 bytes and at least two labels, each label 1-63 characters of
// lower-case ASCII letters, digits and inner hyphens, the last label holding a letter.
bool domain(std::string_view text);

// An IPv4 or IPv6 network "address/prefix" in presentation form; host bits may be set.
bool cidr(std::string_view text);

}  // namespace velora::RoutingValueValidation
