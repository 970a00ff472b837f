#pragma once

#include <functional>
#include <string_view>

#include "platform/files/Files.h"
#include "runtime/UniqueFd.h"

namespace velora::files {

// The walk openInRoot takes where openat2 is refused: `name` a component at a time, each looked at
// through openat(O_PATH | O_NOFOLLOW) and each link read and resolved within the root. `flags` as
// openInRoot checked them. `beforeLastOpen` runs between the look at the last component and its
// open with the caller's flags, where a test puts a link in the file's place.
UniqueFd walkInRoot(int root, std::string_view name, int flags, RootLinks links,
                    const std::function<void()>& beforeLastOpen = {});

}  // namespace velora::files
