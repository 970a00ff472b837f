#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/sysconfig/IPAddress.h"

// The name servers the C library's resolver asks: the "nameserver" lines of /etc/resolv.conf.
namespace velora::sysconfig::ResolvConf {

// The file's path below a system root.
std::filesystem::path path(const std::filesystem::path& systemRoot);

// The numeric addresses of the "nameserver" lines, in order; a line whose value is not a plain
// address (a scoped link-local one, a name) is skipped.
std::vector<IPAddress> nameServers(std::string_view text);

// The same from the file below the root; none when it is missing, unreadable or larger than 64 KiB
// (the resolver then asks the local host).
std::vector<IPAddress> readNameServers(const std::filesystem::path& systemRoot);

}  // namespace velora::sysconfig::ResolvConf
