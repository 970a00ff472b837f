#pragma once

#include <cstdint>

// Status codes of keychain calls, with the values the application's texts and diagnostics have
// always shown for them.
namespace velora::KeychainStatus {

using Code = std::int32_t;

inline constexpr Code success = 0;
inline constexpr Code itemNotFound = -25300;
inline constexpr Code duplicateItem = -25299;
// The keyring is locked and the call may not ask the user to unlock it.
inline constexpr Code interactionNotAllowed = -25308;
// No keyring service is reachable, or it failed in any other way.
inline constexpr Code notAvailable = -25291;

}  // namespace velora::KeychainStatus
