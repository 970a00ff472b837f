#pragma once

#include <filesystem>

#include "platform/codesign/Requirement.h"

namespace velora::codesign {

// Whether the program `name` installed in `folder` is the required build: the folder a real
// directory owned by root and not writable by group or others; the program a regular file (not a
// link) owned by root and not writable by group or others, whose bytes still match its signature
// and whose code-directory hash is the required one.
//
// An unprivileged process cannot read the running image of a root process, so this stands in for
// checking a root service's code: a root-owned folder can only hold what root put there.
bool installedProgramSatisfies(const std::filesystem::path& folder, const std::filesystem::path& name,
                               const Requirement& requirement);

}  // namespace velora::codesign
