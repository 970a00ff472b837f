#ifndef VELORA_LOGIN_TRANSFER_TESMORA_LOGIN_TRANSFER_H
#define VELORA_LOGIN_TRANSFER_TESMORA_LOGIN_TRANSFER_H

/* One HTTPS POST of a prepared login body, with the login host resolved only through a
 * DNS-over-HTTPS resolver. A plain C interface: the result travels by value and is handed back
 * by value for release. */

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TesmoraLoginHTTPResponse {
    /* The decoded response body, allocated with malloc; NULL when no byte was stored. */
    unsigned char* body;
    /* Valid bytes at body, at most 8,388,608. */
    size_t length;
    /* The HTTP status; 0 when no response arrived. */
    long status;
    /* libcurl's result code; 0 means the exchange completed, whatever its status. */
    int error;
    /* The transfer failed in resolving the login host. */
    bool resolution_failed;
} TesmoraLoginHTTPResponse;

/* Blocks for up to timeout_ms. Redirects are not followed, no proxy is used, the login server's
 * certificate and name are verified. Release the result with tesmora_login_free_response, exactly
 * once, also when error is not 0 (a failed transfer may carry a partial body). */
TesmoraLoginHTTPResponse tesmora_login_with_doh(const char* login_url, const char* doh_url,
                                                const unsigned char* request_body, size_t request_body_length,
                                                long connect_timeout_ms, long timeout_ms);

/* Frees the body of a result; a NULL body is accepted. */
void tesmora_login_free_response(TesmoraLoginHTTPResponse response_record);

#ifdef __cplusplus
}
#endif

#endif
