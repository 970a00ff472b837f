#pragma once

#include "runtime/UniqueFd.h"

namespace velora::process {

// Both ends of an anonymous pipe, close-on-exec from creation so no other child inherits them.
struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;

    // Throws std::system_error when the system has no descriptors left.
    static Pipe make();
};

}  // namespace velora::process
