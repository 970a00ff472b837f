#pragma once

#include <exception>
#include <functional>
#include <string_view>

#include "runtime/Task.h"

// The mark of an unfinished sign-out and the fixed order of a sign-out's three steps.
namespace velora::AccountSignOut {

// A Boolean of the user defaults: set while the saved-credentials item may still exist.
inline constexpr std::string_view revokedKey = "savedLoginRevoked";

// Awaits `stop`, then `remove` (its error is kept), then runs `clear` (also after a failed
// `remove`). Gives the kept error, or none; never throws itself.
Task<std::exception_ptr> execute(std::function<Task<void>()> stop, std::function<Task<void>()> remove,
                                 std::function<void()> clear);

}  // namespace velora::AccountSignOut
