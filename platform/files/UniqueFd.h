#pragma once

#include "runtime/UniqueFd.h"

namespace velora::files {

using velora::UniqueFd;

}  // namespace velora::files
