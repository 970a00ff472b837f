#ifndef VELORA_LOGIN_TRANSFER_TESMORA_LOGIN_TRANSFER_INTERNALS_H
#define VELORA_LOGIN_TRANSFER_TESMORA_LOGIN_TRANSFER_INTERNALS_H

/* The pieces of the login transfer that its own tests reach directly. Not for the application. */

#include "VeloraClient/login-transfer/TesmoraLoginTransfer.h"

#ifdef __cplusplus
extern "C" {
#endif

#define TESMORA_LOGIN_BODY_LIMIT ((size_t)8388608)

/* The receive state of one call: the record the body grows in and the buffer's capacity. */
typedef struct TesmoraLoginReceiveState {
    TesmoraLoginHTTPResponse* record;
    size_t capacity;
} TesmoraLoginReceiveState;

/* The write callback: takes the whole chunk or 0 to make libcurl stop. */
size_t tesmora_login_receive_body(char* chunk, size_t item_size, size_t item_count, void* receive_state);

/* OpenSSL started without its clean-up at exit, before libcurl's own start: a transfer still
 * running while the process exits keeps a working library. False when OpenSSL cannot start. */
bool tesmora_login_start_openssl(void);

/* Whether a libcurl of this version number verifies the resolver's certificate on request. */
bool tesmora_login_sets_doh_verification(unsigned int version_num);

/* tesmora_login_with_doh trusting only the authorities in ca_file, for tests against loopback
 * servers. */
TesmoraLoginHTTPResponse tesmora_login_with_doh_trusting(const char* login_url, const char* doh_url,
                                                         const unsigned char* request_body, size_t request_body_length,
                                                         long connect_timeout_ms, long timeout_ms, const char* ca_file);

/* Asked by a running transfer about once a second, and more often while data flows; true ends the
 * transfer with CURLE_ABORTED_BY_CALLBACK. Called on the transfer's thread. */
typedef bool (*TesmoraLoginStopCheck)(void* stop_context);

/* The transfer with every option: trusted authorities (NULL: the system's) and a stop check (NULL:
 * none). */
TesmoraLoginHTTPResponse tesmora_login_with_doh_using(const char* login_url, const char* doh_url,
                                                      const unsigned char* request_body, size_t request_body_length,
                                                      long connect_timeout_ms, long timeout_ms, const char* ca_file,
                                                      TesmoraLoginStopCheck stop_requested, void* stop_context);

#ifdef __cplusplus
}
#endif

#endif
