#pragma once

#include <filesystem>
#include <vector>

#include "platform/netconfig/IPAddress.h"
#include "platform/netconfig/ResolvedLinks.h"

// The name servers this machine's programs may ask, directly or through systemd-resolved.
namespace velora::netconfig::NameServers {

// Whether a host route can send queries to `server` elsewhere: not the local host's own resolver (a
// stub such as resolved's) and not a link-local one, which belongs to its link.
bool isRoutable(const IPAddress& server);

// Those of resolv.conf below the system root (ResolvConf::readNameServers) and, with `resolved`,
// every one resolved holds for any link, globally or as a fallback, that can be routed, each once.
// Throws std::system_error when resolv.conf cannot be read or resolved does not tell its servers:
// which servers are asked is then unknown, never "none". Resolved's giving no answer by the deadline
// is ETIMEDOUT, and worth asking again.
std::vector<IPAddress> routable(const std::filesystem::path& systemRoot, const ResolvedLinks* resolved,
                                ResolvedLinks::Deadline deadline = ResolvedLinks::within());

}  // namespace velora::netconfig::NameServers
