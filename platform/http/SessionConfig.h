#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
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
    // Keep the first maxResponseBytes of a longer body and only count the rest, instead of failing
    // the transfer; Response::bytesReceived then tells the true length.
    bool keepPrefixOfLongerBody = false;
    // The owner's checks of the final answer: its status and announced length (-1 when none) once
    // its headers are in, and the body length so far as it grows. An exception thrown by either ends
    // the transfer, and perform() throws it instead of a transport error.
    std::function<void(long status, std::int64_t announcedLength)> checkHeaders;
    std::function<void(std::uint64_t bodyBytes)> checkBody;
    ProxyPolicy proxy = ProxyPolicy::direct();
    // PEM file of the only trusted certificate authorities, replacing the system's store. For tests
    // against a loopback server; the application never sets it.
    std::string testCertificateAuthorityFile;
    // "host:port:address" entries that take the place of name resolution (CURLOPT_RESOLVE), so that
    // tests reach named loopback origins. The application never sets them.
    std::vector<std::string> testResolveOverrides;
};

}  // namespace velora::http
