// The login transfer with libcurl's entry points wrapped (-Wl,--wrap), so that each failure of
// the setup can be provoked and the options can be seen in the order they are set.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <cstdarg>
#include <string>
#include <type_traits>
#include <vector>

#include "VeloraClient/login-transfer/TesmoraLoginTransfer.h"

namespace {

struct Faults {
    bool failGlobalInit = false;
    bool failEasyInit = false;
    bool failHeaderList = false;
    CURLoption refusedOption = static_cast<CURLoption>(0);
    int globalInits = 0;
    // "openssl" with the flags OpenSSL was started with, and "curl", in the order they happened.
    std::vector<std::string> starts;
    int easyInits = 0;
    int performs = 0;
    std::vector<CURLoption> options;
    // How the transfer ends, as libcurl reports it.
    CURLcode performResult = CURLE_COULDNT_RESOLVE_HOST;
    double lookupSeconds = 0.0;
    long requestBytes = 0;
};

#ifdef VELORA_FAILING_GLOBAL_INIT
Faults faults{.failGlobalInit = true};
#else
Faults faults;
#endif

}  // namespace

extern "C" {
CURLcode __real_curl_global_init(long flags);
CURL* __real_curl_easy_init();
curl_slist* __real_curl_slist_append(curl_slist* list, const char* text);
CURLcode __real_curl_easy_setopt(CURL* handle, CURLoption option, ...);
CURLcode __real_curl_easy_getinfo(CURL* handle, CURLINFO info, ...);

int __real_OPENSSL_init_crypto(uint64_t options, const void* settings);

int __wrap_OPENSSL_init_crypto(uint64_t options, const void* settings) {
    faults.starts.push_back((options & OPENSSL_INIT_NO_ATEXIT) ? "openssl without clean-up" : "openssl");
    return __real_OPENSSL_init_crypto(options, settings);
}
CURLcode __wrap_curl_global_init(long flags) {
    ++faults.globalInits;
    faults.starts.push_back("curl");
    return faults.failGlobalInit ? CURLE_FAILED_INIT : __real_curl_global_init(flags);
}
CURL* __wrap_curl_easy_init() {
    ++faults.easyInits;
    return faults.failEasyInit ? nullptr : __real_curl_easy_init();
}
curl_slist* __wrap_curl_slist_append(curl_slist* list, const char* text) {
    return faults.failHeaderList ? nullptr : __real_curl_slist_append(list, text);
}
// The last named parameter of a variadic function is the enum's own integer type, as the caller
// passes it: va_start is undefined after a parameter that undergoes promotion, as an enum does.
CURLcode __wrap_curl_easy_setopt(CURL* handle, std::underlying_type_t<CURLoption> code, ...) {
    const auto option = static_cast<CURLoption>(code);
    // Every option value is one machine word (long, pointer or curl_off_t) on this platform.
    va_list arguments;
    va_start(arguments, code);
    void* value = va_arg(arguments, void*);
    va_end(arguments);
    faults.options.push_back(option);
    if (option == faults.refusedOption) return CURLE_UNKNOWN_OPTION;
    return __real_curl_easy_setopt(handle, option, value);
}
// No network: the transfer ends as the test says (a failed name resolution unless told otherwise).
CURLcode __wrap_curl_easy_perform(CURL*) {
    ++faults.performs;
    return faults.performResult;
}
CURLcode __wrap_curl_easy_getinfo(CURL* handle, std::underlying_type_t<CURLINFO> code, ...) {
    const auto info = static_cast<CURLINFO>(code);
    va_list arguments;
    va_start(arguments, code);
    void* out = va_arg(arguments, void*);
    va_end(arguments);
    if (info == CURLINFO_NAMELOOKUP_TIME) {
        *static_cast<double*>(out) = faults.lookupSeconds;
        return CURLE_OK;
    }
    if (info == CURLINFO_REQUEST_SIZE) {
        *static_cast<long*>(out) = faults.requestBytes;
        return CURLE_OK;
    }
    return __real_curl_easy_getinfo(handle, info, out);
}
}

namespace {

TesmoraLoginHTTPResponse post() {
    static const unsigned char body[] = "{}";
    return tesmora_login_with_doh("https://login.velora.test/api/v2/login", "https://127.0.0.1/dns-query", body, 2,
                                  4000, 10'000);
}

void expectNothingElse(const TesmoraLoginHTTPResponse& result) {
    EXPECT_EQ(result.body, nullptr);
    EXPECT_EQ(result.length, 0u);
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.resolution_failed);
}

#ifdef VELORA_FAILING_GLOBAL_INIT

TEST(LoginTransferInitFailureTest, FailedGlobalInitialisationSticksAndNoHandleIsMade) {
    for (int call = 0; call < 2; ++call) {
        const TesmoraLoginHTTPResponse result = post();
        EXPECT_EQ(result.error, CURLE_FAILED_INIT);
        expectNothingElse(result);
        tesmora_login_free_response(result);
    }
    EXPECT_EQ(faults.globalInits, 1);
    EXPECT_EQ(faults.easyInits, 0);
    // OpenSSL without its exit-time clean-up comes first: libcurl's start would otherwise start it
    // with the clean-up, under any transfer still running at exit.
    ASSERT_GE(faults.starts.size(), 2u);
    EXPECT_EQ(faults.starts.front(), "openssl without clean-up");
    EXPECT_EQ(faults.starts.back(), "curl");
}

#else

class LoginTransferFaultTest : public ::testing::Test {
protected:
    void SetUp() override {
        const int inits = faults.globalInits;
        faults = Faults{.globalInits = inits};
    }
};

TEST_F(LoginTransferFaultTest, MissingHandleOrHeaderListEndsBeforeAnyOption) {
    faults.failEasyInit = true;
    TesmoraLoginHTTPResponse result = post();
    EXPECT_EQ(result.error, CURLE_FAILED_INIT);
    expectNothingElse(result);

    faults = Faults{.failHeaderList = true};
    result = post();
    EXPECT_EQ(result.error, CURLE_OUT_OF_MEMORY);
    expectNothingElse(result);  // the handle is released: the sanitizer build would report a leak
    EXPECT_TRUE(faults.options.empty());
    EXPECT_EQ(faults.performs, 0);
}

TEST_F(LoginTransferFaultTest, OptionsAreSetInTheirOrderAndTheFirstRefusalStopsTheSetup) {
    TesmoraLoginHTTPResponse result = post();
    const std::vector<CURLoption> expected{
        CURLOPT_URL,
        CURLOPT_DOH_URL,
        CURLOPT_PROXY,
        CURLOPT_NOPROXY,
        CURLOPT_NOSIGNAL,
        CURLOPT_FOLLOWLOCATION,
        CURLOPT_SSL_VERIFYPEER,
        CURLOPT_SSL_VERIFYHOST,
        CURLOPT_DOH_SSL_VERIFYPEER,
        CURLOPT_DOH_SSL_VERIFYHOST,
        CURLOPT_CONNECTTIMEOUT_MS,
        CURLOPT_TIMEOUT_MS,
        CURLOPT_HTTPHEADER,
        CURLOPT_POSTFIELDSIZE_LARGE,
        CURLOPT_POSTFIELDS,
        CURLOPT_WRITEFUNCTION,
        CURLOPT_WRITEDATA,
        CURLOPT_ACCEPT_ENCODING,
    };
    EXPECT_EQ(faults.options, expected);
    EXPECT_EQ(faults.performs, 1);
    EXPECT_EQ(result.error, CURLE_COULDNT_RESOLVE_HOST);
    EXPECT_TRUE(result.resolution_failed);

    faults = Faults{.refusedOption = CURLOPT_NOSIGNAL};
    result = post();
    EXPECT_EQ(result.error, CURLE_UNKNOWN_OPTION);
    expectNothingElse(result);
    EXPECT_EQ(faults.options.size(), 5u);
    EXPECT_EQ(faults.performs, 0);
}

TEST_F(LoginTransferFaultTest, OnlyATimeOutBeforeTheNameAndBeforeAnyRequestByteIsAResolutionFailure) {
    // A resolution failure sends the credentials to the next resolver: never after they left once.
    struct Case {
        const char* what;
        CURLcode result;
        double lookupSeconds;
        long requestBytes;
        bool resolutionFailed;
    };
    const Case cases[] = {
        {"name not found", CURLE_COULDNT_RESOLVE_HOST, 0.0, 0, true},
        {"time-out while resolving", CURLE_OPERATION_TIMEDOUT, 0.0, 0, true},
        {"time-out after the name resolved", CURLE_OPERATION_TIMEDOUT, 0.02, 0, false},
        {"time-out after the request was sent", CURLE_OPERATION_TIMEDOUT, 0.0, 212, false},
        {"connection refused", CURLE_COULDNT_CONNECT, 0.0, 0, false},
    };
    for (const Case& c : cases) {
        faults.performResult = c.result;
        faults.lookupSeconds = c.lookupSeconds;
        faults.requestBytes = c.requestBytes;
        const TesmoraLoginHTTPResponse result = post();
        EXPECT_EQ(result.error, c.result) << c.what;
        EXPECT_EQ(result.resolution_failed, c.resolutionFailed) << c.what;
        tesmora_login_free_response(result);
    }
}

#endif

}  // namespace
