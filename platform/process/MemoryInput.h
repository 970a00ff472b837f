#pragma once

#include "runtime/Bytes.h"
#include "runtime/UniqueFd.h"

namespace velora::process {

// `bytes` in a sealed memory file, positioned at its start, for a child's standard input: it needs
// no file system and no writer running beside the child, whatever its size, and neither the child
// nor anything that inherits it can change it. Close-on-exec like every descriptor made here.
// Throws std::system_error when the file cannot be made.
UniqueFd memoryInput(ByteView bytes);

}  // namespace velora::process
