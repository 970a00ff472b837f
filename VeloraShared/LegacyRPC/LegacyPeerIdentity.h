#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/codesign/Requirement.h"

namespace velora::LegacyPeerIdentity {

// Proves who is at the other end of a connected local socket: the peer's effective user id must be
// `uid`, and its code must satisfy the requirement text. Throws LegacyRPCError::identity.
//
// A privileged checker hashes the peer's running image, pinned by a process descriptor so that a
// reused pid cannot stand in for it. An unprivileged checker of a root peer cannot read that image;
// it checks instead that the socket lies in a root-owned folder that is not writable by group or
// others and that the helper program installed in that folder is the required build.
void validate(int socket, uid_t uid, const std::string& requirement);
// The same with the requirement already read; no value is a text nothing satisfies.
void validate(int socket, uid_t uid, const std::optional<codesign::Requirement>& requirement);

}  // namespace velora::LegacyPeerIdentity
