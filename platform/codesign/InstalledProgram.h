#pragma once

#include <filesystem>
#include <optional>

#include "platform/codesign/Requirement.h"
#include "runtime/UniqueFd.h"

namespace velora::codesign {

// The program `name` installed in `folder`, opened once and checked through that one descriptor:
// the folder a real directory owned by root and not writable by group or others; the program a
// regular file reached without a link, owned by root and not writable by group or others, whose
// code satisfies the requirement (strictly validated). No value when any check fails. The
// descriptor is the file that was checked, so what runs from it is what was checked.
//
// An unprivileged process cannot read the running image of a root process, so this also stands in
// for checking a root service's code: a root-owned folder can only hold what root put there.
std::optional<UniqueFd> openInstalledProgram(const std::filesystem::path& folder, const std::filesystem::path& name,
                                             const Requirement& requirement);
// The same checks of a program its caller opened in `folder`, never through a link, so that it
// tells a failing open from a program that fails them.
bool isInstalledProgram(const std::filesystem::path& folder, int program, const Requirement& requirement);

}  // namespace velora::codesign
