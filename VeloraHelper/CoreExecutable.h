#pragma once

#include "platform/files/UniqueFd.h"

#include <optional>
#include <string>

namespace velora {

class HelperPaths;

// The installed core, opened once and checked through that one descriptor: the helper folder and
// the core root's alone, the core a regular file reached without a link, and its code (strictly
// validated) the required one. The descriptor is what gets launched, so the file checked is the
// file that runs. No value when any check fails.
std::optional<files::UniqueFd> openVerifiedCore(const HelperPaths& paths, const std::string& requirement);

}  // namespace velora
