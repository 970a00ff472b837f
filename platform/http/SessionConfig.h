#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/http/ProxyPolicy.h"

namespace velora::http {

// Settings of an ephemeral session: nothing is written to disk, no cookies are sent or stored, no
// credentials are read from .netrc, TLS peers are always verified and only https is spoken.
struct SessionConfig {
    // Longest wait for the connection or for the next bytes of the answer.
    std::chrono::milliseconds requestIdleTimeout = std::chrono::seconds(60);
    // Longest time for the whole transfer, redirects followed included.
    std::chrono::milliseconds resourceTimeout = std::chrono::hours(24 * 7);
    // A larger response body ends the transfer with URLErrorCode::dataLengthExceedsMaximum; the
    // body is never buffered past this size.
    std::size_t maxResponseBytes = 1024 * 1024;
    // Instead of failing, a body past maxResponseBytes stops the transfer once maxResponseBytes + 1
    // bytes have arrived and the answer comes back as it stands, marked oversize.
    bool markOversize = false;
    ProxyPolicy proxy = ProxyPolicy::direct();
    // PEM file of the only trusted certificate authorities, replacing the system's store. For tests
    // against a loopback server; the application never sets it.
    std::string testCertificateAuthorityFile;
    // "host:port:address" entries that take the place of name resolution (CURLOPT_RESOLVE), so that
    // tests reach named loopback origins. The application never sets them.
    std::vector<std::string> testResolveOverrides;
};

}  // namespace velora::http
