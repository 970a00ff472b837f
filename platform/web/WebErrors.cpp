/*
 * Brings engine errors and addresses into one form, so that they can be compared: two kinds of
 * cancellation get one code, and equivalent spellings of an address become one text.
 */
#include "platform/web/WebErrors.h"

#include <algorithm>

#include "platform/url/Url.h"

namespace velora::web {

WebError mapEngineError(std::string_view domain, long code) {
    // Domain and code must both match: 302 in any other domain stays 302. The domain is kept even
    // when the code is replaced.
    bool cancelled = (domain == networkErrorDomain && code == networkErrorCancelled) ||
                     (domain == policyErrorDomain && code == policyErrorFrameLoadInterrupted);
    return {std::string(domain), cancelled ? cancelledCode : code};
}

std::string canonicalAddress(std::string_view text) {
    auto parts = url::parse(text);
    if (!parts || !parts->scheme) return std::string(text);
    auto lower = [](std::string value) {
        // Only ASCII capitals change: "A" is 65, and 65 + 32 is "a".
        std::ranges::transform(value, value.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; });
        return value;
    };
    url::UrlParts canonical = *parts;
    canonical.scheme = lower(*parts->scheme);
    if (canonical.host) {
        canonical.host = lower(*canonical.host);
        if (canonical.port && ((*canonical.scheme == "http" && *canonical.port == 80) ||
                               (*canonical.scheme == "https" && *canonical.port == 443))) {
            canonical.port.reset();
        }
        if (canonical.path.empty()) canonical.path = "/";
    }
    std::string out = *canonical.scheme + ":";
    if (canonical.host) {
        out += "//";
        if (canonical.user) {
            out += *canonical.user;
            // Nesting the password under the user loses nothing, as parse sets a user whenever it
            // sets a password.
            if (canonical.password) out += ":" + *canonical.password;
            out += "@";
        }
        out += *canonical.host;
        if (canonical.port) out += ":" + std::to_string(*canonical.port);
    }
    out += canonical.path;
    if (canonical.query) out += "?" + *canonical.query;
    if (canonical.fragment) out += "#" + *canonical.fragment;
    return out;
}

}  // namespace velora::web
