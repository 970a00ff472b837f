#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

#include "platform/plist/PlistValue.h"
#include "runtime/Bytes.h"

namespace velora::plist {

// A document that is not a property list, is larger than the caller's cap, nests deeper than
// `maximumDepth`, holds a NUL in a string or key, or holds a kind of value this layer does not
// carry (UIDs, keyed archives).
class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t maximumDepth = 64;
inline constexpr std::size_t defaultMaximumBytes = 16 * 1024 * 1024;

// XML or binary ("bplist00") property list.
PlistValue parse(ByteView bytes, std::size_t maximumBytes = defaultMaximumBytes);

// Binary property list, format 1.0.
Bytes toBinary(const PlistValue& value);

// XML property list, UTF-8, with the standard header.
std::string toXml(const PlistValue& value);

}  // namespace velora::plist
