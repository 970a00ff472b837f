/*
 * Reads and writes desktop entry text, with two layers of escaping on an Exec value. Writing
 * applies quotedProgram first and escapeValue second; reading undoes them in reverse, unescaped
 * inside parse and then program on the Exec value. The order matters: a line feed escaped first
 * would have its new backslash quoted as well and come back as two characters. Malformed text
 * gives an empty optional.
 */
#include "platform/loginitems/DesktopEntry.h"

namespace velora::loginitems::DesktopEntry {

namespace {

constexpr std::string_view mainGroup = "[Desktop Entry]";

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// A backslash before an unknown character is kept along with it, and so is one at the very end:
// "\q" stays "\q".
std::string unescaped(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            out += value[i];
            continue;
        }
        switch (char next = value[++i]) {
            case 's':
                out += ' ';
                break;
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '\\':
                out += '\\';
                break;
            default:
                out += '\\';
                out += next;
        }
    }
    return out;
}

bool isQuoteSpecial(char c) {
    return c == '"' || c == '`' || c == '$' || c == '\\';
}

}  // namespace

std::optional<std::map<std::string, std::string, std::less<>>> parse(std::string_view text) {
    std::map<std::string, std::string, std::less<>> keys;
    bool inMain = false;
    bool sawGroup = false;
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        // On a last line without a line feed, end is npos: substr takes the rest, and the next
        // statement empties text so that the loop ends.
        std::string_view line = trimmed(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (line.back() != ']') return std::nullopt;
            if (!sawGroup && line != mainGroup) return std::nullopt;
            sawGroup = true;
            inMain = line == mainGroup;
            continue;
        }
        std::size_t equals = line.find('=');
        // Tested before inMain, so a malformed line in a later group refuses the whole text too.
        if (!sawGroup || equals == std::string_view::npos || equals == 0) return std::nullopt;
        if (!inMain) continue;
        std::string_view key = trimmed(line.substr(0, equals));
        if (key.find('[') != std::string_view::npos) continue;
        // Trimming comes before unescaping, so a blank written as "\s" at either end survives.
        // emplace keeps the first value when a key is repeated.
        keys.emplace(std::string(key), unescaped(trimmed(line.substr(equals + 1))));
    }
    if (!sawGroup) return std::nullopt;
    return keys;
}

bool isDisabled(const std::map<std::string, std::string, std::less<>>& keys) {
    auto hidden = keys.find("Hidden");
    auto enabled = keys.find("X-GNOME-Autostart-enabled");
    // A missing key disables nothing, and the values are compared exactly, so "True" does not
    // match.
    return (hidden != keys.end() && hidden->second == "true") || (enabled != keys.end() && enabled->second == "false");
}

// Works in two passes: quotes are resolved into raw, then "%%" into path. What follows the closing
// quote is not read, so "/opt/my app" in quotes followed by %U gives /opt/my app.
std::optional<std::string> program(std::string_view exec) {
    std::string raw;
    if (!exec.empty() && exec.front() == '"') {
        std::size_t i = 1;
        for (; i < exec.size() && exec[i] != '"'; ++i) {
            // Stepping over the backslash takes the next character as it is, so an escaped quote
            // does not end the loop.
            if (exec[i] == '\\' && i + 1 < exec.size() && isQuoteSpecial(exec[i + 1])) ++i;
            raw += exec[i];
        }
        if (i == exec.size()) return std::nullopt;
    } else {
        raw = std::string(exec.substr(0, exec.find_first_of(" \t")));
    }
    std::string path;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '%') {
            // Field codes have no place in a program path; only a literal "%%" does.
            if (i + 1 == raw.size() || raw[i + 1] != '%') return std::nullopt;
            ++i;
        }
        path += raw[i];
    }
    if (path.empty()) return std::nullopt;
    return path;
}

std::string escapeValue(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string quotedProgram(std::string_view path) {
    std::string out = "\"";
    for (char c : path) {
        // Both additions go before the character itself: "$" becomes "\$" and "%" becomes "%%".
        if (isQuoteSpecial(c)) out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace velora::loginitems::DesktopEntry
