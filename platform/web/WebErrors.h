#pragma once

#include <string>
#include <string_view>

#include "platform/web/WebTypes.h"

namespace velora::web {

// The engine's error as the layer reports it: the network layer's cancellation and the frame
// load interrupted by a policy decision of ours are both a cancellation (-999); a load our own
// response decision stopped is not a network failure. Every other error keeps its domain and code.
WebError mapEngineError(std::string_view domain, long code);

// WebKitGTK's domains and codes of those two cases.
inline constexpr std::string_view networkErrorDomain = "WebKitNetworkError";
inline constexpr long networkErrorCancelled = 302;
inline constexpr std::string_view policyErrorDomain = "WebKitPolicyError";
inline constexpr long policyErrorFrameLoadInterrupted = 102;

// An address as the engine writes one it was given: scheme and host lower-cased, the scheme's
// default port dropped, an empty path written "/". Text that does not parse stays as it is.
std::string canonicalAddress(std::string_view url);

}  // namespace velora::web
