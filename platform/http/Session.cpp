/*
 * Runs blocking HTTPS requests on libcurl, with a new easy handle for each hop. Session::run fixes
 * a deadline and loops: performOnce sends one request, and redirected turns a redirect answer into
 * the next request, which a delegate may change or refuse. During curl_easy_perform the callbacks
 * gather the answer in a TransferState and note there why they stop a transfer. performOnce reads
 * that state afterwards to choose between an answer, an exception caught in a callback and a
 * TransportError. libcurl must be initialised before the first handle exists, which the
 * constructor sees to.
 */
#include "platform/http/Session.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "platform/crypto/OpenSSLLibrary.h"
#include "platform/http/CurlErrorMapping.h"
#include "platform/http/TestTrust.h"

namespace velora::http {

namespace {

using Clock = std::chrono::steady_clock;

// Counts redirects, not requests: a call can send 17 requests, the first one and 16 followed
// redirects.
constexpr int maxRedirectsFollowed = 16;

void initialiseOnce() {
    // A static local runs this once even when sessions are created on several threads. If it
    // throws, it counts as not initialised and the next session tries again.
    static const bool initialised = [] {
        // Transfers run with CURLOPT_NOSIGNAL on worker threads; a peer closing a TLS connection must
        // end the write with EPIPE, not the process. Spawned children get the default back.
        struct sigaction current {};
        // Only the default action is replaced, so a SIGPIPE handler the program installed itself
        // stays in place.
        if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
            std::signal(SIGPIPE, SIG_IGN);
        }
        // libcurl's TLS runs on OpenSSL: initialised first, so that a transfer still running when the
        // process exits keeps a working library.
        crypto::initialiseOpenSSL();
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
            throw std::runtime_error("libcurl initialisation failed");
        }
        return true;
    }();
    (void)initialised;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// What the callbacks of one transfer share with the code that started it.
struct TransferState {
    std::size_t maxBodyBytes = 0;
    bool markOversize = false;
    bool keepPrefix = false;
    // Borrowed from performOnce's caller, like the handle below from its owner; both must outlive
    // the transfer.
    const SessionConfig* config = nullptr;
    CURL* handle = nullptr;
    // An exception thrown by checkHeaders or checkBody. It must not unwind through libcurl's C
    // frames, so it waits here until curl_easy_perform has returned.
    std::exception_ptr ownerError;
    std::size_t bytesReceived = 0;
    std::chrono::milliseconds idleTimeout{};
    std::stop_token stop;

    Headers headers;
    Bytes body;
    AbortReason abort = AbortReason::none;
    // Moved forward by header lines, body data and changed progress counters; onProgress measures
    // the idle time from here.
    Clock::time_point lastActivity = Clock::now();
    curl_off_t lastDownloaded = 0;
    curl_off_t lastUploaded = 0;
};

// Returns a view into the given text, so it is valid only as long as that text. " text/html\r\n"
// becomes "text/html".
std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

size_t onHeader(char* data, size_t size, size_t count, void* context) {
    auto& state = *static_cast<TransferState*>(context);
    const std::string_view line(data, size * count);
    state.lastActivity = Clock::now();
    // The empty line ends a header block, so checkHeaders can refuse an answer before its body is
    // read. It sees redirect answers too, since each hop passes through here.
    if ((line == "\r\n" || line == "\n") && state.config->checkHeaders) {
        long status = 0;
        // Stays -1 when the answer announces no length, so checkHeaders must accept a negative
        // value.
        curl_off_t announced = -1;
        curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_getinfo(state.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
        // Interim answers (1xx) are followed by the final one.
        if (status >= 200) {
            try {
                state.config->checkHeaders(status, static_cast<std::int64_t>(announced));
            } catch (...) {
                state.ownerError = std::current_exception();
                // A count other than the one given makes libcurl stop the transfer. The line is
                // not empty here, so 0 does that.
                return 0;
            }
        }
    }
    if (line.starts_with("HTTP/")) {
        // Interim answers (100 Continue) and a proxy's CONNECT answer come first; only the last
        // block belongs to the response.
        state.headers = Headers();
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
        // The first colon splits the line, so a value may hold more of them, as a URL in Location
        // does.
        state.headers.add(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
    return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* context) {
    auto& state = *static_cast<TransferState*>(context);
    const size_t length = size * count;
    state.lastActivity = Clock::now();
    if (state.config->checkBody) {
        try {
            // Gets the total with this chunk included, before any of it is stored: 8 bytes so far
            // and a chunk of 5 give 13.
            state.config->checkBody(state.bytesReceived + length);
        } catch (...) {
            state.ownerError = std::current_exception();
            return CURL_WRITEFUNC_ERROR;
        }
    }
    // Does not wrap below zero: the body passes the cap only in the branch below, which ends the
    // transfer.
    const size_t room = state.maxBodyBytes - state.body.size();
    // With a cap of 10, 8 bytes held and a chunk of 5, room is 2; 3 bytes are added, and body and
    // bytesReceived both end at 11.
    if (length > room && state.markOversize) {
        // One byte past the cap is kept, so the caller sees that the answer went past it.
        state.body.insert(state.body.end(), data, data + room + 1);
        state.bytesReceived += room + 1;
        state.abort = AbortReason::bodyMarkedOversize;
        return CURL_WRITEFUNC_ERROR;
    }
    if (length > room && !state.keepPrefix) {
        state.abort = AbortReason::bodyTooLarge;
        return CURL_WRITEFUNC_ERROR;
    }
    // With keepPrefix the stored part stops at the cap while the count goes on. In the same
    // example 2 bytes are stored and bytesReceived becomes 13; later chunks find a room of 0 and
    // are only counted.
    state.body.insert(state.body.end(), data, data + std::min(length, room));
    state.bytesReceived += length;
    return length;
}

// libcurl calls this regularly during a transfer, also when no data moves, which is what lets a
// stop request or an idle time-out end a silent connection. Any result but 0 aborts the transfer,
// and the reason is noted first for urlErrorCode.
int onProgress(void* context, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto& state = *static_cast<TransferState*>(context);
    const auto now = Clock::now();
    if (state.stop.stop_requested()) {
        state.abort = AbortReason::cancelled;
        return 1;
    }
    // The counters are compared for change, so an upload counts as activity even while the server
    // sends nothing.
    if (downloaded != state.lastDownloaded || uploaded != state.lastUploaded) {
        state.lastDownloaded = downloaded;
        state.lastUploaded = uploaded;
        state.lastActivity = now;
    } else if (now - state.lastActivity > state.idleTimeout) {
        state.abort = AbortReason::idleTimeout;
        return 1;
    }
    return 0;
}

bool hasLineBreakOrNul(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the set; a view built from the literal alone would
    // end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Builds the list libcurl sends. A line break in a field would start another header line, and a
// NUL would cut the line short in c_str, so both are refused before anything is sent.
HeaderList headerList(const Request& request) {
    curl_slist* list = nullptr;
    const auto append = [&](const std::string& line) {
        // On failure curl_slist_append returns null and leaves the old list as it was, so that
        // list still has to be freed here.
        curl_slist* extended = curl_slist_append(list, line.c_str());
        if (extended == nullptr) {
            curl_slist_free_all(list);
            throw std::bad_alloc();
        }
        list = extended;
    };
    for (const auto& [name, value] : request.headers.fields()) {
        if (name.empty() || hasLineBreakOrNul(name) || name.find(':') != std::string::npos ||
            hasLineBreakOrNul(value)) {
            curl_slist_free_all(list);
            throw std::invalid_argument("HTTP header field with a line break or an invalid name");
        }
        append(name + ": " + value);
    }
    // libcurl's own defaults, which the request did not ask for: waiting for "100 Continue" on a
    // large body, and a form content type.
    append("Expect:");
    if (!request.headers.contains("Content-Type")) append("Content-Type:");
    return HeaderList(list);
}

// What one hop produced. redirectURL is empty when libcurl found no redirect target or when the
// body was cut off.
struct Outcome {
    Response response;
    std::optional<std::string> redirectURL;
};

std::optional<std::chrono::microseconds> phaseTime(CURL* handle, CURLINFO info) {
    curl_off_t time = 0;
    // A time of 0 means the phase was not reached, and is reported as absent, not as an instant
    // phase.
    if (curl_easy_getinfo(handle, info, &time) != CURLE_OK || time <= 0) return std::nullopt;
    return std::chrono::microseconds(time);
}

// How far the transfer got, read whatever its result.
void collect(CURL* handle, TaskMetrics& metrics) {
    // Each hop that reaches curl_easy_perform adds one entry, in the order sent, and its bytes are
    // added to the sum of the earlier hops.
    TaskMetrics::Transaction transaction;
    transaction.domainLookupEnd = phaseTime(handle, CURLINFO_NAMELOOKUP_TIME_T);
    transaction.connectStart = phaseTime(handle, CURLINFO_CONNECT_TIME_T);
    transaction.requestStart = phaseTime(handle, CURLINFO_PRETRANSFER_TIME_T);
    metrics.transactions.push_back(transaction);
    long requestSize = 0;
    curl_off_t uploaded = 0;
    curl_easy_getinfo(handle, CURLINFO_REQUEST_SIZE, &requestSize);
    curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded);
    metrics.countOfBytesSent += requestSize + uploaded;
}

// curl_easy_setopt is variadic and converts nothing, so Value must be the very type the option
// expects. That is why callers write 1L or cast to long or curl_off_t.
template <typename Value>
void setOption(CURL* handle, CURLoption option, Value value) {
    if (curl_easy_setopt(handle, option, value) != CURLE_OK) {
        throw TransportError(URLErrorCode::unknown, "libcurl refused a transfer option");
    }
}

Outcome performOnce(const SessionConfig& config, const Request& request, Clock::time_point deadline,
                    std::stop_token stop, TaskMetrics& metrics) {
    EasyHandle easy(curl_easy_init());
    if (!easy) throw TransportError(URLErrorCode::unknown, "libcurl could not create a transfer");
    CURL* handle = easy.get();

    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left rounds down to 0 and ends here. Passed on, 0 would tell libcurl
    // to run with no time limit.
    if (remaining.count() <= 0) throw TransportError(URLErrorCode::timedOut, "resource time-out");

    const auto idleTimeout = request.idleTimeout.value_or(config.requestIdleTimeout);
    TransferState state;
    state.maxBodyBytes = config.maxResponseBytes;
    state.markOversize = config.markOversize;
    state.keepPrefix = config.keepPrefixOfLongerBody;
    state.config = &config;
    state.handle = handle;
    state.idleTimeout = idleTimeout;
    state.stop = std::move(stop);
    // A stop requested before the transfer, for example between two hops, ends the call without
    // opening a connection.
    if (state.stop.stop_requested()) throw TransportError(URLErrorCode::cancelled, "cancelled");

    char errorText[CURL_ERROR_SIZE] = {};
    const HeaderList headers = headerList(request);
    HeaderList resolve;
    for (const auto& entry : config.testResolveOverrides) {
        curl_slist* extended = curl_slist_append(resolve.get(), entry.c_str());
        if (extended == nullptr) throw std::bad_alloc();
        (void)resolve.release();
        resolve.reset(extended);
    }
    if (resolve) setOption(handle, CURLOPT_RESOLVE, resolve.get());

    setOption(handle, CURLOPT_ERRORBUFFER, errorText);
    setOption(handle, CURLOPT_URL, request.url.c_str());
    setOption(handle, CURLOPT_PROTOCOLS_STR, "https");
    setOption(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // Redirects are left to Session::run, so that the delegate is asked and credentials are
    // dropped before the next server is contacted.
    setOption(handle, CURLOPT_FOLLOWLOCATION, 0L);
    setOption(handle, CURLOPT_NOSIGNAL, 1L);
    setOption(handle, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    setOption(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    setOption(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string authorityFile = testCertificateAuthorityFileFor(config.testCertificateAuthorityFile);
    if (!authorityFile.empty()) {
        setOption(handle, CURLOPT_CAINFO, authorityFile.c_str());
        // Without this, libcurl's default certificate directory could still vouch for a server
        // beside the given file.
        setOption(handle, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
    }
    // An empty proxy switches off the *_proxy environment variables.
    setOption(handle, CURLOPT_PROXY, config.proxy.proxyURL() ? config.proxy.proxyURL()->c_str() : "");
    setOption(handle, CURLOPT_ACCEPT_ENCODING, "");

    // At least 1, because libcurl reads a connect time-out of 0 as its own default. An idle limit
    // of 60000 ms with 5000 ms remaining gives a connect limit of 5000 ms.
    const long idleMs = std::max<long>(1, static_cast<long>(idleTimeout.count()));
    setOption(handle, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(idleMs, static_cast<long>(remaining.count())));
    setOption(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    // An announced length past the cap fails at once, unless the caller wants the answer marked,
    // kept in part or checked itself.
    if (!config.markOversize && !config.keepPrefixOfLongerBody && !config.checkHeaders) {
        setOption(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config.maxResponseBytes));
    }

    setOption(handle, CURLOPT_HEADERFUNCTION, onHeader);
    setOption(handle, CURLOPT_HEADERDATA, &state);
    setOption(handle, CURLOPT_WRITEFUNCTION, onBody);
    setOption(handle, CURLOPT_WRITEDATA, &state);
    setOption(handle, CURLOPT_NOPROGRESS, 0L);
    setOption(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    setOption(handle, CURLOPT_XFERINFODATA, &state);

    if (request.method == "GET") {
        setOption(handle, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        setOption(handle, CURLOPT_NOBODY, 1L);
    } else {
        // Replaces only the method word. A PUT with a body is sent through the POST options below
        // under its own name; one without a body skips them.
        if (request.method != "POST") setOption(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "POST" || !request.body.empty()) {
            // The size is given because a body may contain NUL bytes, at which libcurl would
            // otherwise stop. The bytes are not copied, so the request must stay unchanged until
            // the transfer ends.
            setOption(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            setOption(handle, CURLOPT_POSTFIELDS,
                      request.body.empty() ? "" : reinterpret_cast<const char*>(request.body.data()));
        }
    }
    setOption(handle, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode result = curl_easy_perform(handle);
    collect(handle, metrics);
    // Comes before the result is looked at: a callback's exception also shows up as a libcurl
    // error, and the caller should get the original exception. The metrics are already collected
    // by then.
    if (state.ownerError) std::rethrow_exception(state.ownerError);
    // An answer cut off by markOversize ends in a write error for libcurl but is a success for the
    // caller.
    const bool cutOff = state.abort == AbortReason::bodyMarkedOversize;
    if (result != CURLE_OK && !cutOff) {
        long osErrno = 0;
        long verifyResult = 0;
        curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &osErrno);
        curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
        throw TransportError(urlErrorCode(result, state.abort, osErrno, verifyResult), detail);
    }

    Outcome outcome;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &outcome.response.status);
    outcome.response.headers = std::move(state.headers);
    outcome.response.bytesReceived = state.bytesReceived;
    outcome.response.oversize = cutOff;
    outcome.response.body = std::move(state.body);
    if (cutOff) return outcome;
    const char* location = nullptr;
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
        // The text belongs to the handle and goes away with it, so it is copied here.
        outcome.redirectURL = location;
    }
    return outcome;
}

bool isRedirect(long status) {
    // Other 3xx codes, such as 304, are returned to the caller as ordinary answers.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The request a redirect leads to: 303, and 301/302 after a POST, continue with GET and no body.
// Scheme, host and port of a URL (the port filled in when implied); nothing for a URL libcurl
// cannot read.
std::optional<std::string> origin(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    std::string text;
    for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char* value = nullptr;
        // CURLU_DEFAULT_PORT supplies an implied port, so https to host a gives "https|a|443|"
        // with or without ":443" in the URL.
        if (curl_url_get(handle.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
        text.append(value).push_back('|');
        curl_free(value);
    }
    return text;
}

Request redirected(const Request& previous, long status, std::string url) {
    Request next = previous;
    next.url = std::move(url);
    // Credentials meant for one server are not handed to another one that a redirect names.
    const auto from = origin(previous.url);
    // A URL that cannot be read counts as another server, on either side. The same host on another
    // port does too.
    if (!from || from != origin(next.url)) {
        next.headers.remove("Authorization");
        next.headers.remove("Cookie");
    }
    // A 302 after POST becomes GET, while a 302 after PUT keeps its method and body, as 307 and
    // 308 do for every method. HEAD stays HEAD after a 303.
    const bool becomesGet =
        (status == 303 && previous.method != "HEAD") || ((status == 301 || status == 302) && previous.method == "POST");
    if (becomesGet) {
        next.method = "GET";
        next.body.clear();
        // These two describe the body that was just dropped.
        next.headers.remove("Content-Type");
        next.headers.remove("Content-Length");
    }
    return next;
}

}  // namespace

Session::Session(SessionConfig config, std::shared_ptr<const TaskDelegate> delegate)
    : config_(std::move(config)), delegate_(std::move(delegate)) {
    initialiseOnce();
}

Response Session::perform(const Request& request, std::stop_token stop) const {
    // The session's delegate decides on redirects here but is not told the metrics.
    return run(request, delegate_.get(), nullptr, std::move(stop));
}

Response Session::perform(const Request& request, const TaskDelegate& taskDelegate, std::stop_token stop) const {
    // The given delegate takes the place of the session's for the whole call and also receives the
    // metrics.
    return run(request, &taskDelegate, &taskDelegate, std::move(stop));
}

Response Session::run(const Request& request, const TaskDelegate* redirects, const TaskDelegate* observer,
                      std::stop_token stop) const {
    // Fixed once for the whole call, so all hops share one time budget and a chain of redirects
    // cannot extend it.
    const auto deadline = Clock::now() + request.totalTimeout.value_or(config_.resourceTimeout);
    TaskMetrics metrics;
    // The observer hears of every ending, the failed ones included.
    struct Delivery {
        const TaskDelegate* observer;
        const TaskMetrics& metrics;
        // Runs on return and on throw alike. It is declared after metrics and so destroyed before
        // it, which keeps the reference valid. didFinishCollecting must not throw, since an
        // exception leaving a destructor ends the process.
        ~Delivery() {
            if (observer) observer->didFinishCollecting(metrics);
        }
    } delivery{observer, metrics};

    Request current = request;
    for (int followed = 0;; ++followed) {
        Outcome outcome = performOnce(config_, current, deadline, stop, metrics);
        if (!isRedirect(outcome.response.status) || !outcome.redirectURL) return std::move(outcome.response);

        const Request proposed = redirected(current, outcome.response.status, std::move(*outcome.redirectURL));
        // The delegate may return a changed request, which is sent as it stands, or nothing, which
        // makes the redirect answer the result. With no delegate the proposal is followed.
        std::optional<Request> next = redirects ? redirects->willPerformHTTPRedirection(outcome.response, proposed)
                                                : std::optional<Request>(proposed);
        if (!next) return std::move(outcome.response);
        // Checked after the delegate was asked, so a 17th redirect it refuses is still returned as
        // an answer; only one it accepts fails.
        if (followed == maxRedirectsFollowed) {
            throw TransportError(URLErrorCode::httpTooManyRedirects, "too many redirects");
        }
        current = std::move(*next);
    }
}

}  // namespace velora::http
