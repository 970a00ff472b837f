/*
 * Turns the end of a failed libcurl transfer into one URL-loading error code. The session's own
 * reason for stopping is looked at first, and the CURLcode counts only when there is none. The two
 * extra values matter in one case each: the errno for a failed connection, the verify result for a
 * failed certificate check. Nothing is stored between calls, and a code without a case of its own
 * ends as unknown.
 */
#include "platform/http/CurlErrorMapping.h"

#include <openssl/x509_vfy.h>

#include <cerrno>

#include "platform/http/TransportError.h"

namespace velora::http {

namespace {

long certificateErrorCode(long verifyResult) {
    switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return URLErrorCode::serverCertificateHasBadDate;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return URLErrorCode::serverCertificateNotYetValid;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
            return URLErrorCode::serverCertificateHasUnknownRoot;
        // Also reached with X509_V_OK, when the chain itself verifies but the peer check fails for
        // another reason, such as a host name that does not match.
        default:
            return URLErrorCode::serverCertificateUntrusted;
    }
}

}  // namespace

long urlErrorCode(CURLcode code, AbortReason reason, long osErrno, long certificateVerifyResult) {
    // Must come before the CURLcode: an idle time-out ends as CURLE_ABORTED_BY_CALLBACK and would
    // otherwise read as cancelled, and a body stopped by the write callback would end as unknown.
    switch (reason) {
        case AbortReason::cancelled:
            return URLErrorCode::cancelled;
        case AbortReason::idleTimeout:
            return URLErrorCode::timedOut;
        case AbortReason::bodyTooLarge:
        case AbortReason::bodyMarkedOversize:
            return URLErrorCode::dataLengthExceedsMaximum;
        case AbortReason::none:
            break;
    }
    switch (code) {
        case CURLE_URL_MALFORMAT:
            return URLErrorCode::badURL;
        case CURLE_UNSUPPORTED_PROTOCOL:
            return URLErrorCode::unsupportedURL;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return URLErrorCode::cannotFindHost;
        case CURLE_COULDNT_CONNECT:
            // ENETUNREACH gives notConnectedToInternet, while ECONNREFUSED, where a host did
            // answer, gives cannotConnectToHost.
            return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? URLErrorCode::notConnectedToInternet
                                                                   : URLErrorCode::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT:
            return URLErrorCode::timedOut;
        case CURLE_ABORTED_BY_CALLBACK:
            return URLErrorCode::cancelled;
        case CURLE_FILESIZE_EXCEEDED:
            return URLErrorCode::dataLengthExceedsMaximum;
        case CURLE_TOO_MANY_REDIRECTS:
            return URLErrorCode::httpTooManyRedirects;
        case CURLE_PEER_FAILED_VERIFICATION:
            return certificateErrorCode(certificateVerifyResult);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
            return URLErrorCode::secureConnectionFailed;
        case CURLE_GOT_NOTHING:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_PARTIAL_FILE:
            return URLErrorCode::networkConnectionLost;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return URLErrorCode::badServerResponse;
        case CURLE_BAD_CONTENT_ENCODING:
            return URLErrorCode::cannotDecodeContentData;
        default:
            return URLErrorCode::unknown;
    }
}

}  // namespace velora::http
