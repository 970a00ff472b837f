#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "VeloraClient/configuration-documents/DocumentDownload.h"

// The stores' own download: one GET over an ephemeral HTTPS session that follows no redirect, keeps
// no cookies or cache, and bounds both waiting and the body. The transfer runs on the worker pool.
namespace velora::HttpsDocumentDownload {

struct Limits {
    std::chrono::milliseconds idleTimeout{12'000};
    std::chrono::milliseconds totalTimeout{15'000};
    // The body bytes kept; with keepPrefix a longer body is counted, else it fails the transfer.
    std::size_t maxBodyBytes = 0;
    bool keepPrefix = false;
    // The owner's checks of the answer (platform/http's SessionConfig).
    std::function<void(long status, std::int64_t announcedLength)> checkHeaders;
    std::function<void(std::uint64_t bodyBytes)> checkBody;
    // For tests against the loopback server only.
    std::string testCertificateAuthorityFile;
};

DocumentDownload make(Limits limits);

}  // namespace velora::HttpsDocumentDownload
