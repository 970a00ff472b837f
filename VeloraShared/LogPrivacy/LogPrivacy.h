#pragma once

#include <string>
#include <string_view>

// Masks addresses before they reach a log: the shape (length, first and last characters, port)
// stays readable, the address itself does not.
namespace velora::LogPrivacy {

// Outer bracket runs removed; up to 7 characters become all "*", longer texts keep their first 3
// and last 4 characters. Characters are grapheme clusters, so the result has as many as the input.
std::string host(std::string_view text);

// "host:port" with the host masked, or "redacted" when the text after the last ":" is not a port
// in 1...65535 (digits with an optional "+").
std::string resolver(std::string_view text);

}  // namespace velora::LogPrivacy
