#pragma once

#include "platform/codesign/Requirement.h"
#include "runtime/UniqueFd.h"

#include <optional>

namespace velora {

class HelperPaths;

// The installed core, opened once and checked through that one descriptor: the helper folder and
// the core root's alone, the core a regular file reached without a link, and its code (strictly
// validated) the required one. The descriptor is what gets launched, so the file checked is the
// file that runs. No value when any check fails or the policy's requirement could not be read.
std::optional<UniqueFd> openVerifiedCore(const HelperPaths& paths,
                                         const std::optional<codesign::Requirement>& requirement);

}  // namespace velora
