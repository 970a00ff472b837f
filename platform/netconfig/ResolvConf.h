#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/netconfig/IPAddress.h"

// The name servers the C library's resolver asks: the "nameserver" lines of /etc/resolv.conf.
namespace velora::netconfig::ResolvConf {

// The numeric addresses of the "nameserver" lines, in order; a line whose value is not a plain
// address (a scoped link-local one, a name) is skipped.
std::vector<IPAddress> nameServers(std::string_view text);

// The same from the file below the system root, read as the resolver reads it: through the links
// that many systems put there (resolvconf, NetworkManager, systemd-resolved), resolved inside the
// root. None when there is no file (the resolver then asks the local host). A file that is there
// but cannot be read, is not a regular file or is larger than 1 MiB throws std::system_error:
// which servers the system asks is then unknown, never "none".
std::vector<IPAddress> readNameServers(const std::filesystem::path& systemRoot);

}  // namespace velora::netconfig::ResolvConf
