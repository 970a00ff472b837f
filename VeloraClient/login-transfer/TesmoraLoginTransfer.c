/*
 * Sends one login body as an HTTPS POST through libcurl and collects the answer in a record
 * returned by value. The two shorter entry points only fill in defaults for the full one, which
 * starts the library once per process, creates a handle and header list, sets the options and runs
 * the transfer on the calling thread. While it runs, libcurl hands decoded chunks to the receive
 * callback, which grows the body inside that same record. Each call has its own handle, receive
 * state and stop check; only the outcome of the one-time start is shared.
 */
#include "VeloraClient/login-transfer/TesmoraLoginTransfer.h"

#include <curl/curl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "VeloraClient/login-transfer/TesmoraLoginTransferInternals.h"

static pthread_once_t curl_init_once = PTHREAD_ONCE_INIT;
/* Written only inside the once-routine and read after pthread_once returns, so it needs no lock. A
   failed start is kept: later calls return the same error without trying again. */
static int curl_init_result = 0;

/* libcurl reads the body through its read callback (standard input by default) when the post
 * fields are NULL, so an empty body points here instead. */
static const char empty_body[1] = {0};

static void initialize_curl(void) {
    /* OpenSSL has to come first, because libcurl's own start would otherwise initialise it with
       the exit-time clean-up that this step leaves out. */
    if (!tesmora_login_start_openssl()) {
        curl_init_result = (int)CURLE_FAILED_INIT;
        return;
    }
    curl_init_result = (int)curl_global_init(CURL_GLOBAL_ALL);
}

bool tesmora_login_sets_doh_verification(unsigned int version_num) {
    /* The number packs major, minor and patch into one byte each: 0x07, 0x4c (76) and 0x00 make
       7.76.0. */
    return version_num >= 0x074c00u;
}

size_t tesmora_login_receive_body(char* chunk, size_t item_size, size_t item_count, void* receive_state) {
    TesmoraLoginReceiveState* state = receive_state;
    TesmoraLoginHTTPResponse* record = state->record;
    /* Tested before multiplying, so no chunk size can overflow past the limit. */
    if (item_size != 0 && item_count > (TESMORA_LOGIN_BODY_LIMIT - record->length) / item_size) return 0;
    const size_t n = item_size * item_count;
    /* Returning 0 for an empty chunk reports the full count, so it is no error; for a chunk with
       bytes, 0 is a short count and libcurl ends with CURLE_WRITE_ERROR. */
    if (n == 0) return 0;
    const size_t needed = record->length + n;
    if (needed > state->capacity) {
        /* Doubling keeps the number of reallocations low. With 10,000 bytes stored in 16,384,
           another 10,000 need 20,000, so the capacity becomes 32,768. A chunk larger than the
           doubled size gets exactly what it needs, which the check above keeps within the limit. */
        size_t capacity = state->capacity == 0 ? 16384 : state->capacity * 2;
        if (capacity > TESMORA_LOGIN_BODY_LIMIT) capacity = TESMORA_LOGIN_BODY_LIMIT;
        if (capacity < needed) capacity = needed;
        unsigned char* grown = realloc(record->body, capacity);
        /* When realloc fails the old block stays valid and still belongs to the record, so the
           partial body can be released by the caller. */
        if (grown == NULL) return 0;
        record->body = grown;
        state->capacity = capacity;
    }
    memcpy(record->body + record->length, chunk, n);
    record->length = needed;
    return n;
}

/* The caller's stop check as libcurl's progress callback. */
typedef struct TesmoraLoginStop {
    TesmoraLoginStopCheck requested;
    void* context;
} TesmoraLoginStop;

static int check_stop(void* stop, curl_off_t download_total, curl_off_t downloaded, curl_off_t upload_total,
                      curl_off_t uploaded) {
    (void)download_total;
    (void)downloaded;
    (void)upload_total;
    (void)uploaded;
    const TesmoraLoginStop* check = stop;
    return check->requested(check->context) ? 1 : 0;
}

/* Sets the options in their fixed order; the first one libcurl refuses ends the setup. */
static CURLcode set_options(CURL* easy, const char* login_url, const char* doh_url, const unsigned char* body,
                            size_t body_length, long connect_timeout_ms, long timeout_ms, struct curl_slist* headers,
                            TesmoraLoginReceiveState* state, const char* ca_file, TesmoraLoginStop* stop) {
    /* The macro returns from this function on a refusal, so nothing may be allocated here that
       would need releasing. */
    CURLcode code;
#define TESMORA_SET(option, value)                                                   \
    do {                                                                             \
        if ((code = curl_easy_setopt(easy, option, value)) != CURLE_OK) return code; \
    } while (0)
    TESMORA_SET(CURLOPT_URL, login_url);
    TESMORA_SET(CURLOPT_DOH_URL, doh_url);
    /* An empty string, unlike NULL, also stops libcurl from taking a proxy out of the environment. */
    TESMORA_SET(CURLOPT_PROXY, "");
    TESMORA_SET(CURLOPT_NOPROXY, "*");
    /* Time-outs must work without signals, since a transfer may run on any thread of the process. */
    TESMORA_SET(CURLOPT_NOSIGNAL, 1L);
    TESMORA_SET(CURLOPT_FOLLOWLOCATION, 0L);
    TESMORA_SET(CURLOPT_SSL_VERIFYPEER, 1L);
    TESMORA_SET(CURLOPT_SSL_VERIFYHOST, 2L);
    /* Asked at run time, because the loaded library can differ from the headers. An older one
       would refuse the two options below and so end the whole setup. */
    const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
    if (version != NULL && tesmora_login_sets_doh_verification(version->version_num)) {
        TESMORA_SET(CURLOPT_DOH_SSL_VERIFYPEER, 1L);
        TESMORA_SET(CURLOPT_DOH_SSL_VERIFYHOST, 2L);
    }
    if (ca_file != NULL) {
        /* The resolver's sub-transfers take the same authorities. */
        TESMORA_SET(CURLOPT_CAINFO, ca_file);
        /* Clears the default certificate directory, which would otherwise add its authorities to
           those in ca_file. */
        TESMORA_SET(CURLOPT_CAPATH, (const char*)NULL);
    }
    TESMORA_SET(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    TESMORA_SET(CURLOPT_TIMEOUT_MS, timeout_ms);
    TESMORA_SET(CURLOPT_HTTPHEADER, headers);
    /* With an explicit size libcurl does not measure the body with strlen, so it needs no
       terminator and may contain zero bytes. */
    TESMORA_SET(CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)body_length);
    /* libcurl keeps this pointer without copying, so the caller's body must stay unchanged until
       the transfer ends. Setting it also makes the request a POST. */
    TESMORA_SET(CURLOPT_POSTFIELDS, body != NULL ? (const char*)body : empty_body);
    TESMORA_SET(CURLOPT_WRITEFUNCTION, tesmora_login_receive_body);
    TESMORA_SET(CURLOPT_WRITEDATA, state);
    /* An empty string offers every encoding this libcurl supports and has it decode the answer, so
       the body limit counts decoded bytes. */
    TESMORA_SET(CURLOPT_ACCEPT_ENCODING, "");
    if (stop->requested != NULL) {
        TESMORA_SET(CURLOPT_XFERINFOFUNCTION, check_stop);
        TESMORA_SET(CURLOPT_XFERINFODATA, stop);
        /* Progress reporting is off by default, and the callback is not called until it is
           switched on. */
        TESMORA_SET(CURLOPT_NOPROGRESS, 0L);
    }
#undef TESMORA_SET
    return CURLE_OK;
}

TesmoraLoginHTTPResponse tesmora_login_with_doh_using(const char* login_url, const char* doh_url,
                                                      const unsigned char* request_body, size_t request_body_length,
                                                      long connect_timeout_ms, long timeout_ms, const char* ca_file,
                                                      TesmoraLoginStopCheck stop_requested, void* stop_context) {
    TesmoraLoginHTTPResponse record;
    memset(&record, 0, sizeof record);

    pthread_once(&curl_init_once, initialize_curl);
    if (curl_init_result != 0) {
        record.error = curl_init_result;
        return record;
    }
    CURL* easy = curl_easy_init();
    if (easy == NULL) {
        record.error = CURLE_FAILED_INIT;
        return record;
    }
    struct curl_slist* headers = curl_slist_append(NULL, "Content-Type: application/json");
    if (headers == NULL) {
        record.error = CURLE_OUT_OF_MEMORY;
        curl_easy_cleanup(easy);
        return record;
    }
    /* Both structs live on this stack frame and libcurl holds pointers to them, which is enough
       because the transfer runs to its end before this function returns. */
    TesmoraLoginReceiveState state = {&record, 0};
    TesmoraLoginStop stop = {stop_requested, stop_context};

    double lookup_time = 0.0;
    long request_size = 0;
    CURLcode result = set_options(easy, login_url, doh_url, request_body, request_body_length, connect_timeout_ms,
                                  timeout_ms, headers, &state, ca_file, &stop);
    if (result == CURLE_OK) {
        result = curl_easy_perform(easy);
        /* Read after failures too: a transfer cut off in the body still has its status, and one
           without any response leaves 0. */
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &record.status);
        curl_easy_getinfo(easy, CURLINFO_NAMELOOKUP_TIME, &lookup_time);
        curl_easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_size);
        /* A time-out before the name resolved and before any request byte left counts as a
         * resolution failure too. */
        record.resolution_failed = result == CURLE_COULDNT_RESOLVE_HOST ||
                                   (result == CURLE_OPERATION_TIMEDOUT && lookup_time == 0.0 && request_size == 0);
    }
    record.error = (int)result;
    /* The handle refers to the header list, so it goes first and the list after it. */
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    return record;
}

TesmoraLoginHTTPResponse tesmora_login_with_doh_trusting(const char* login_url, const char* doh_url,
                                                         const unsigned char* request_body, size_t request_body_length,
                                                         long connect_timeout_ms, long timeout_ms,
                                                         const char* ca_file) {
    return tesmora_login_with_doh_using(login_url, doh_url, request_body, request_body_length, connect_timeout_ms,
                                        timeout_ms, ca_file, NULL, NULL);
}

TesmoraLoginHTTPResponse tesmora_login_with_doh(const char* login_url, const char* doh_url,
                                                const unsigned char* request_body, size_t request_body_length,
                                                long connect_timeout_ms, long timeout_ms) {
    return tesmora_login_with_doh_using(login_url, doh_url, request_body, request_body_length, connect_timeout_ms,
                                        timeout_ms, NULL, NULL, NULL);
}

void tesmora_login_free_response(TesmoraLoginHTTPResponse response_record) {
    free(response_record.body);
}
