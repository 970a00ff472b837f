/*
 * Splits a URL reference into components by cutting delimiters off a shrinking string_view, and
 * joins components back into text. parse takes the fragment and query off the end, then the scheme
 * and authority off the front; what remains is the path. Each piece is checked before it is copied
 * into UrlParts, and the first bad one ends the parse. build checks only that the components fit
 * together, not their characters, and the helpers share no state.
 */
#include "platform/url/Url.h"

#include <charconv>

namespace velora::url {
namespace {

// Plain ASCII ranges: the locale plays no part, and the bytes of a multi-byte UTF-8 character
// match none of them.
bool isAlpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
    return c >= '0' && c <= '9';
}
bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isUnreserved(char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelimiter(char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
           c == ';' || c == '=';
}

// Every character unreserved, a sub-delimiter, one of `extra`, or part of a "%XX" escape.
bool validComponent(std::string_view text, std::string_view extra) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // i + 2 is the index of the second hex digit and must lie inside the text: for "%2"
            // the size is 2 and i is 0, so 2 >= 2 refuses it before the reads below.
            if (i + 2 >= text.size()) return false;
            if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return false;
            // Skips the two digits; the loop's own ++i then moves past the last one.
            i += 2;
        } else if (!isUnreserved(c) && !isSubDelimiter(c) && extra.find(c) == std::string_view::npos) {
            return false;
        }
    }
    return true;
}

bool validScheme(std::string_view text) {
    if (text.empty() || !isAlpha(text.front())) return false;
    for (const char c : text) {
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// An IP literal "[...]": an IPv6 address or an IPvFuture form; checked for its characters only.
bool validIpLiteral(std::string_view text) {
    // The size test comes first: it keeps front() and back() off an empty view and text.size() - 2
    // from wrapping around.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
    const std::string_view inner = text.substr(1, text.size() - 2);
    if (inner.empty()) return false;
    for (const char c : inner) {
        if (!isUnreserved(c) && !isSubDelimiter(c) && c != ':') return false;
    }
    return true;
}

// Writes into `parts` as it goes, so after false some fields may already be set; parse then drops
// the whole object.
bool parseAuthority(std::string_view authority, UrlParts& parts) {
    // The last "@" ends the user info. In "a@b@h" that leaves "a@b", which validComponent refuses
    // because "@" is not among the extras.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userInfo = authority.substr(0, at);
        if (!validComponent(userInfo, ":")) return false;
        // The first colon splits, so "u:pa:ss" has the password "pa:ss". Without a colon,
        // substr(0, npos) takes the whole text as the user.
        const auto colon = userInfo.find(':');
        parts.user = std::string(userInfo.substr(0, colon));
        if (colon != std::string_view::npos) parts.password = std::string(userInfo.substr(colon + 1));
        authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::optional<std::string_view> port;
    // An IPv6 address contains colons itself, so a port is looked for only after the "]":
    // "[fd00::53]:8443" leaves ":8443" as `rest`.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            port = rest.substr(1);
        }
        if (!validIpLiteral(host)) return false;
    } else {
        if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
        }
        if (!validComponent(host, "")) return false;
    }
    parts.host = std::string(host);
    // An empty port ("host:") is allowed by the grammar and means none.
    if (port && !port->empty()) {
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), value);
        // Three tests for three cases: the error catches values beyond 64 bits, the end pointer
        // catches "8a", where reading stops at "a", and isDigit catches "-1", which from_chars
        // would accept. There is no upper limit of 65535.
        if (error != std::errc() || end != port->data() + port->size() || !isDigit(port->front())) {
            return false;
        }
        parts.port = value;
    }
    return true;
}

}  // namespace

std::optional<UrlParts> parse(std::string_view text) {
    UrlParts parts;
    // Fragment and query first: they end the text and may contain "/", ":", "?" and "@".
    if (const auto hash = text.find('#'); hash != std::string_view::npos) {
        const std::string_view fragment = text.substr(hash + 1);
        // "#" is not among the extras, so a second one, as in "a#b#c", is refused.
        if (!validComponent(fragment, ":@/?")) return std::nullopt;
        parts.fragment = std::string(fragment);
        text = text.substr(0, hash);
    }
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        const std::string_view query = text.substr(question + 1);
        if (!validComponent(query, ":@/?")) return std::nullopt;
        parts.query = std::string(query);
        text = text.substr(0, question);
    }
    // A scheme is the text before the first ":" when no "/" comes earlier.
    if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        const auto slash = text.find('/');
        if (slash == std::string_view::npos || colon < slash) {
            const std::string_view scheme = text.substr(0, colon);
            if (!validScheme(scheme)) return std::nullopt;
            parts.scheme = std::string(scheme);
            text.remove_prefix(colon + 1);
        }
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto end = text.find('/');
        if (!parseAuthority(text.substr(0, end), parts)) return std::nullopt;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    if (!validComponent(text, ":@/")) return std::nullopt;
    parts.path = std::string(text);
    return parts;
}

std::optional<std::string> build(const UrlParts& parts) {
    std::string text;
    if (parts.scheme) text += *parts.scheme + ":";
    if (parts.host) {
        text += "//";
        if (parts.user || parts.password) {
            text += parts.user.value_or("");
            if (parts.password) text += ":" + *parts.password;
            text += "@";
        }
        text += *parts.host;
        if (parts.port) text += ":" + std::to_string(*parts.port);
        // Without the slash, host "h" and path "p" would run together as "hp".
        if (!parts.path.empty() && parts.path.front() != '/') return std::nullopt;
    } else if (parts.user || parts.password || parts.port || parts.path.starts_with("//")) {
        // User, password and port are written only next to a host, and a path such as "//x" would
        // be read back as an authority.
        return std::nullopt;
    }
    text += parts.path;
    if (parts.query) text += "?" + *parts.query;
    if (parts.fragment) text += "#" + *parts.fragment;
    return text;
}

std::string appendingPath(std::string_view base, std::string_view component) {
    std::string result(base);
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    // The empty test guards back(); an empty base with "a" gives "/a".
    if (result.empty() || result.back() != '/') result += '/';
    result += component;
    return result;
}

}  // namespace velora::url
