#pragma once

#include <filesystem>
#include <optional>

#include "runtime/Bytes.h"

namespace velora::codesign {

// The code-directory hash (32 bytes) of a signed executable. No value for a missing or unreadable
// file, anything but a regular file, or a file without a well-formed trailer (unsigned).
// With `strict`, the signed content is hashed again and must match the hash its trailer records;
// without it the trailer alone is read, so a file changed after signing still gives its hash.
std::optional<Bytes> codeDirectoryHash(const std::filesystem::path& path, bool strict);
// The same for an open descriptor (read with pread: its offset is left alone).
std::optional<Bytes> codeDirectoryHash(int fd, bool strict);

class Requirement;

// Whether the code open at `fd` is the build the requirement names, strictly validated. What the
// trailer claims (the code directory, and the content length against the file's size) is
// compared before any content is read, so a file that cannot match costs one small read.
bool satisfies(int fd, const Requirement& requirement);

}  // namespace velora::codesign
