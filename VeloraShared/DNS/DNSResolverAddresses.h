#pragma once

#include <string_view>

// Public resolver addresses fixed at build time (IPv4 literals).
namespace velora::DNSResolverAddresses {

// The first and second address of the public resolver behind the built-in backups; the first
// also answers plain DNS for the generated section.
std::string_view primary();
std::string_view secondary();

// The resolver that the core reaches through the proxy.
std::string_view remote();

}  // namespace velora::DNSResolverAddresses
