#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/Bytes.h"

namespace velora::codesign {

// A code requirement: the one form `cdhash H"<hex>"`, naming exactly one build of one executable.
class Requirement {
public:
    explicit Requirement(Bytes codeDirectoryHash) : hash_(std::move(codeDirectoryHash)) {}

    // Only `cdhash H"` followed by 64 hex digits and `"`; anything else gives no value.
    static std::optional<Requirement> parse(std::string_view text);

    // `cdhash H"` + two lower-case hex digits per byte + `"`.
    std::string text() const;
    const Bytes& codeDirectoryHash() const { return hash_; }
    bool isSatisfiedBy(ByteView codeDirectoryHash) const;

private:
    Bytes hash_;
};

}  // namespace velora::codesign
