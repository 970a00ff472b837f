#pragma once

#include <chrono>
#include <cstddef>
#include <string>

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
    ProxyPolicy proxy = ProxyPolicy::direct();
    // PEM file of the only trusted certificate authorities, replacing the system's store. For tests
    // against a loopback server; the application never sets it.
    std::string testCertificateAuthorityFile;
};

}  // namespace velora::http
