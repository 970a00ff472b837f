#pragma once

#include <curl/curl.h>

namespace velora::http {

// Why the session itself stopped a transfer, which libcurl reports only as a callback abort.
enum class AbortReason { none, cancelled, idleTimeout, bodyTooLarge, bodyMarkedOversize };

// The URL-loading error code for a failed libcurl transfer. osErrno and certificateVerifyResult
// are libcurl's CURLINFO_OS_ERRNO and CURLINFO_SSL_VERIFYRESULT of the same transfer.
long urlErrorCode(CURLcode code, AbortReason reason, long osErrno, long certificateVerifyResult);

}  // namespace velora::http
