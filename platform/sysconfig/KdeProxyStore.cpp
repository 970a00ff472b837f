/*
 * Reads and edits one group of an INI-style file line by line. Lines splits the text, group
 * headers switch the scan on and off, and keyOf() and valueSpan() find a key and the exact bytes
 * of its value; reader and writer share these helpers and so agree on what a value is. A write
 * checks the whole change, edits the lines in memory, replaces the file and then signals KIO.
 * Failures end as nullopt when reading and as false when writing.
 */
#include "platform/sysconfig/KdeProxyStore.h"

#include <fcntl.h>
#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "platform/files/Files.h"
#include "platform/sysconfig/ProxyTranslation.h"

namespace velora::sysconfig {
namespace {

constexpr std::size_t maximumFileBytes = 1024 * 1024;
constexpr const char* blanks = " \t\r";

const std::vector<std::string> storeKeys = {"ProxyType",  "httpProxy",  "httpsProxy",          "ftpProxy",
                                            "socksProxy", "NoProxyFor", "Proxy Config Script", "ReversedException"};

bool known(const std::string& key) {
    return std::find(storeKeys.begin(), storeKeys.end(), key) != storeKeys.end();
}

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The file as lines without their "\n", and whether the last one had one.
struct Lines {
    std::vector<std::string> lines;
    bool finalBreak = true;

    // "a\nb" gives two lines and finalBreak false, "a\n" one line and true, so text() restores the
    // same bytes. A carriage return stays part of its line.
    explicit Lines(const std::string& text) {
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) {
                lines.push_back(text.substr(start));
                finalBreak = false;
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }

    std::string text() const {
        std::string result;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            result += lines[i];
            if (i + 1 < lines.size() || finalBreak) result += '\n';
        }
        return result;
    }
};

bool isGroupHeader(const std::string& line) {
    auto text = trimmed(line);
    // The size check comes first because front() and back() need a non-empty string, and a blank
    // line trims to nothing. Trimming also drops a carriage return, so CRLF headers match.
    return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

bool isProxyHeader(const std::string& line) {
    return trimmed(line) == std::string("[") + KdeProxyStore::group + "]";
}

// The key of a "key=value" line ("" for anything else).
std::string keyOf(const std::string& line) {
    auto equals = line.find('=');
    return equals == std::string::npos ? "" : trimmed(line.substr(0, equals));
}

// Where a line's value starts and ends: the blanks around it belong to the line.
std::pair<std::size_t, std::size_t> valueSpan(const std::string& line) {
    // Needs a line with "=", which a match on a known key guarantees. In "ProxyType = 1 " the sign
    // is at 10, start becomes 12 and end 13, so the blanks on both sides survive a replacement.
    std::size_t start = line.find('=') + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::size_t end = line.find_last_not_of(blanks);
    // For a blank value such as "ProxyType=  " the last non-blank is at 9; 10 is below the start
    // of 12, so the span is empty at 12.
    end = end == std::string::npos || end + 1 < start ? start : end + 1;
    return {start, end};
}

plist::PlistValue valueOf(const std::string& bytes) {
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return plist::PlistValue(bytes);
    return plist::PlistValue(Bytes(bytes.begin(), bytes.end()));
}

std::optional<std::string> bytesOf(const plist::PlistValue& value) {
    std::string bytes;
    if (const auto* text = value.as<std::string>())
        bytes = *text;
    else if (const auto* data = value.as<Bytes>())
        bytes.assign(data->begin(), data->end());
    else
        return std::nullopt;
    // A line break would split the entry in two, and outer blanks are trimmed on reading, so " x"
    // would come back as "x".
    if (bytes.find_first_of("\r\n") != std::string::npos || trimmed(bytes) != bytes) return std::nullopt;
    return bytes;
}

void tellKioToReparse() {
    // Only a bus that is really there: GIO would otherwise try to start one through X11.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                  g_variant_new("(s)", ""), nullptr);
    // Emitting only queues the signal; the flush sends it even if the process ends right
    // afterwards. Errors are ignored because the file is already written.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

const std::vector<std::string>& KdeProxyStore::keys() {
    return storeKeys;
}

KdeProxyStore::KdeProxyStore(std::filesystem::path configFolder) : file_(std::move(configFolder) / fileName) {}

KdeProxyStore KdeProxyStore::ofCurrentUser() {
    return KdeProxyStore(g_get_user_config_dir());
}

bool KdeProxyStore::present() const {
    try {
        auto info = files::lstatIfPresent(file_);
        return info && info->isRegular();
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<plist::PlistDict> KdeProxyStore::readValues() const {
    std::string text;
    try {
        // A folder that cannot be opened says nothing about the file in it.
        files::UniqueFd folder(::open(file_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return std::nullopt;
        // Opened relative to the folder, so ENOENT speaks of the file alone. O_NOFOLLOW refuses a
        // symbolic link, and O_NONBLOCK keeps a FIFO from blocking before the check for a regular
        // file rejects it.
        files::UniqueFd fd(::openat(folder.get(), fileName, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) return errno == ENOENT ? std::optional<plist::PlistDict>(plist::PlistDict{}) : std::nullopt;
        if (!files::fstat(fd.get()).isRegular()) return std::nullopt;
        Bytes bytes = files::readAll(fd.get(), maximumFileBytes);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    plist::PlistDict values;
    bool inGroup = false;
    for (const auto& line : Lines(text).lines) {
        if (isGroupHeader(line)) {
            inGroup = isProxyHeader(line);
            continue;
        }
        if (!inGroup) continue;
        if (auto key = keyOf(line); known(key)) {
            auto [start, end] = valueSpan(line);
            // When a key occurs twice, or the group is repeated, the last value wins.
            values[key] = valueOf(line.substr(start, end - start));
        }
    }
    return values;
}

std::optional<DesktopProxySettings> KdeProxyStore::read() const {
    // readValues() returns an empty dictionary for a missing file, which would be translated like
    // real settings; this check turns absence into nullopt.
    if (!present()) return std::nullopt;
    auto values = readValues();
    if (!values) return std::nullopt;
    return ProxyTranslation::fromKdeValues(*values);
}

bool KdeProxyStore::writeValues(const StoreChange& change) const {
    std::vector<std::pair<std::string, std::string>> wanted;
    for (const auto& [key, value] : change.set) {
        auto bytes = bytesOf(value);
        if (!known(key) || !bytes) return false;
        wanted.emplace_back(key, *bytes);
    }
    for (const auto& key : change.reset) {
        if (!known(key)) return false;
    }
    if (change.empty()) return true;

    std::string text;
    mode_t mode = files::ownerOnlyFileMode;
    try {
        if (auto info = files::lstatIfPresent(file_)) {
            if (!info->isRegular()) return false;
            Bytes bytes = files::readAll(file_, maximumFileBytes);
            text.assign(bytes.begin(), bytes.end());
            // An existing file keeps its permission bits across the replacement; a new one is
            // owner-only.
            mode = info->mode & 0777;
        }
    } catch (const std::exception&) {
        return false;
    }

    Lines file(text);
    auto& lines = file.lines;
    std::vector<bool> done(wanted.size(), false);
    std::size_t groupEnd = 0;  // after the group's last key line, in its last occurrence
    bool found = false;
    std::string lineEnd;
    bool inGroup = false;
    // groupEnd never exceeds i, so erasing line i leaves it valid. After an erase i stays put,
    // because the next line has moved into its place.
    for (std::size_t i = 0; i < lines.size();) {
        if (isGroupHeader(lines[i])) {
            inGroup = isProxyHeader(lines[i]);
            if (inGroup) {
                found = true;
                groupEnd = i + 1;
                // Added lines take over the header's carriage return, so a CRLF group stays CRLF.
                lineEnd = !lines[i].empty() && lines[i].back() == '\r' ? "\r" : "";
            }
            ++i;
            continue;
        }
        if (!inGroup) {
            ++i;
            continue;
        }
        const auto key = keyOf(lines[i]);
        // Resets are checked before new values: a key named in both loses its old line, stays not
        // done, and is added again below with the new value.
        if (std::find(change.reset.begin(), change.reset.end(), key) != change.reset.end()) {
            lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        // There is no stop after a match in the file, so repeated lines of a key all receive the
        // new value.
        for (std::size_t k = 0; k < wanted.size(); ++k) {
            if (wanted[k].first != key) continue;
            auto [start, end] = valueSpan(lines[i]);
            lines[i] = lines[i].substr(0, start) + wanted[k].second + lines[i].substr(end);
            done[k] = true;
        }
        // Blank lines do not move the insertion point. With the header at 0, "ProxyType=0" at 1
        // and a blank at 2, it stays 2 and a new key lands before the blank.
        if (!trimmed(lines[i]).empty()) groupEnd = i + 1;
        ++i;
    }
    std::vector<std::string> added;
    for (std::size_t k = 0; k < wanted.size(); ++k) {
        if (!done[k]) added.push_back(wanted[k].first + "=" + wanted[k].second + lineEnd);
    }
    if (!added.empty() && !found) {
        if (!lines.empty() && !trimmed(lines.back()).empty()) lines.emplace_back();
        lines.push_back(std::string("[") + group + "]");
        groupEnd = lines.size();
        file.finalBreak = true;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(groupEnd), added.begin(), added.end());
    // True when the new lines were put at the very end. A file that ended in "ProxyType=0" without
    // a break now ends with the added line and a break.
    if (groupEnd == lines.size() - added.size() && !added.empty()) file.finalBreak = true;

    try {
        files::mkdir(file_.parent_path(), files::ownerOnlyFolderMode, true);
        files::writeAtomic(file_, toBytes(file.text()), mode);
    } catch (const std::exception&) {
        return false;
    }
    tellKioToReparse();
    return true;
}

}  // namespace velora::sysconfig
