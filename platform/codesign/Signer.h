#pragma once

#include <filesystem>

namespace velora::codesign {

// Appends a fresh code-directory trailer to the file in place; a trailer from an earlier signing is
// replaced, so signing twice gives the same file. Throws std::system_error when the file cannot be
// read or written.
void signFile(const std::filesystem::path& path);

}  // namespace velora::codesign
