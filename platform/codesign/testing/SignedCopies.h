#pragma once

#include <filesystem>

#include "runtime/Bytes.h"

namespace velora::testing {

// Copies of a signed executable for tests of code identity, written into `folder`:
//   signed    the file unchanged
//   tampered  one byte of the program changed, the trailer kept (valid only without strict checks)
//   unsigned  the program without its trailer
//   missing   a path where nothing is
// Each copy keeps the source's mode, so the copies of a program can still be run.
class SignedCopies {
public:
    SignedCopies(const std::filesystem::path& signedSource, const std::filesystem::path& folder);

    const std::filesystem::path& signedCopy() const { return signed_; }
    const std::filesystem::path& tamperedCopy() const { return tampered_; }
    const std::filesystem::path& unsignedCopy() const { return unsigned_; }
    const std::filesystem::path& missing() const { return missing_; }
    // The source's bytes, trailer included.
    const Bytes& original() const { return original_; }

    static Bytes readFile(const std::filesystem::path& path);
    static void writeFile(const std::filesystem::path& path, ByteView bytes, std::filesystem::perms mode);

private:
    Bytes original_;
    std::filesystem::path signed_;
    std::filesystem::path tampered_;
    std::filesystem::path unsigned_;
    std::filesystem::path missing_;
};

}  // namespace velora::testing
