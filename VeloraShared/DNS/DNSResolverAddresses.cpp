/*
 * Wraps build-time macros in functions, so that callers get the addresses without needing the
 * macro definitions themselves.
 */
#include "VeloraShared/DNS/DNSResolverAddresses.h"

namespace velora::DNSResolverAddresses {

std::string_view primary() {
    return VELORA_PUBLIC_RESOLVER_PRIMARY;
}
std::string_view secondary() {
    return VELORA_PUBLIC_RESOLVER_SECONDARY;
}
std::string_view remote() {
    return VELORA_REMOTE_RESOLVER;
}

}  // namespace velora::DNSResolverAddresses
