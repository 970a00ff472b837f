#pragma once

#include "platform/files/UniqueFd.h"
#include "runtime/Bytes.h"

namespace velora::process {

using files::UniqueFd;

// `bytes` in a sealed memory file, positioned at its start, for a child's standard input: it needs
// no file system and no writer running beside the child, whatever its size, and neither the child
// nor anything that inherits it can change it. Close-on-exec like every descriptor made here.
// Throws std::system_error when the file cannot be made.
UniqueFd memoryInput(ByteView bytes);

}  // namespace velora::process
