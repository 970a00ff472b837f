#include "platform/desktopproxy/KdeProxyStore.h"

#include <fcntl.h>
#include <gio/gio.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/desktopproxy/ProxyTranslation.h"
#include "platform/files/Files.h"

namespace velora::desktopproxy {
namespace {

constexpr std::size_t maximumFileBytes = 1024 * 1024;
constexpr const char* blanks = " \t\r";

const std::vector<std::string> kdeKeys = {"ProxyType",  "httpProxy",  "httpsProxy",          "ftpProxy",
                                          "socksProxy", "NoProxyFor", "Proxy Config Script", "ReversedException"};

bool known(const std::string& key) {
    return std::find(kdeKeys.begin(), kdeKeys.end(), key) != kdeKeys.end();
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
    std::size_t start = line.find('=') + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    std::size_t end = line.find_last_not_of(blanks);
    end = end == std::string::npos || end + 1 < start ? start : end + 1;
    return {start, end};
}

// The lines with each wanted key set where KDE reads it (its last line in any occurrence of the
// group) or, when it is not there, added after the last line of the group's last occurrence; reset
// keys are taken out of every occurrence. A missing group is added at the end of the file, set
// apart by an empty line where the file ends in a line break: removeEmptyGroup takes exactly that
// away again.
std::vector<std::string> editLines(const std::vector<std::string>& lines,
                                   const std::vector<std::pair<std::string, std::string>>& wanted,
                                   const std::vector<std::string>& reset, bool addGroup, bool finalBreak) {
    std::map<std::string, std::size_t> lastLine;
    std::vector<std::string> keys(lines.size());
    std::optional<std::size_t> groupEnd;
    std::string lineEnd;
    bool inGroup = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isGroupHeader(lines[i])) {
            inGroup = isProxyHeader(lines[i]);
            if (inGroup) {
                groupEnd = i;
                lineEnd = !lines[i].empty() && lines[i].back() == '\r' ? "\r" : "";
            }
            continue;
        }
        if (!inGroup) continue;
        if (!trimmed(lines[i]).empty()) groupEnd = i;
        if (auto key = keyOf(lines[i]); known(key)) {
            keys[i] = key;
            lastLine[key] = i;
        }
    }
    std::vector<std::string> added;
    for (const auto& [key, bytes] : wanted) {
        if (!lastLine.contains(key)) added.push_back(key + "=" + bytes + lineEnd);
    }

    std::vector<std::string> result;
    result.reserve(lines.size() + added.size() + 2);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& key = keys[i];
        const bool resetHere = !key.empty() && std::find(reset.begin(), reset.end(), key) != reset.end();
        if (!resetHere) {
            result.push_back(lines[i]);
            for (const auto& [wantedKey, bytes] : wanted) {
                if (wantedKey != key || lastLine[key] != i) continue;
                auto [start, end] = valueSpan(lines[i]);
                result.back() = lines[i].substr(0, start) + bytes + lines[i].substr(end);
            }
        }
        if (groupEnd == i) result.insert(result.end(), added.begin(), added.end());
    }
    if (!groupEnd && (addGroup || !added.empty())) {
        if (!result.empty() && finalBreak) result.emplace_back();
        result.push_back(std::string("[") + KdeProxyStore::group + "]");
        result.insert(result.end(), added.begin(), added.end());
    }
    return result;
}

// Takes away the group's last occurrence when nothing but blank lines follow its header, with the
// empty line that editLines set before an added group.
void removeEmptyGroup(std::vector<std::string>& lines) {
    std::optional<std::size_t> header;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (isProxyHeader(lines[i])) header = i;
    }
    if (!header) return;
    std::size_t end = *header + 1;
    for (; end < lines.size() && !isGroupHeader(lines[end]); ++end) {
        if (!trimmed(lines[end]).empty()) return;
    }
    std::size_t first = *header > 0 && lines[*header - 1].empty() ? *header - 1 : *header;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(end));
}

plist::PlistValue valueOf(const std::string& bytes) {
    if (g_utf8_validate(bytes.data(), static_cast<gssize>(bytes.size()), nullptr)) return plist::PlistValue(bytes);
    return plist::PlistValue(Bytes(bytes.begin(), bytes.end()));
}

// The bytes of a value, when a read of the line written with them gives them back: no line break,
// no blanks at either end (the read drops them). Every value a read gave passes.
std::optional<std::string> bytesOf(const plist::PlistValue& value) {
    std::string bytes;
    if (const auto* text = value.as<std::string>())
        bytes = *text;
    else if (const auto* data = value.as<Bytes>())
        bytes.assign(data->begin(), data->end());
    else
        return std::nullopt;
    if (bytes.find('\n') != std::string::npos) return std::nullopt;
    if (!bytes.empty() && (bytes.front() == ' ' || bytes.front() == '\t' || std::strchr(blanks, bytes.back())))
        return std::nullopt;
    return bytes;
}

// The file as the user's programs read it, its links followed.
struct FileText {
    std::string text;
    bool exists = false;
    mode_t mode = files::ownerOnlyFileMode;
    // Where a write goes: the file a link leads to, so the link stays.
    std::filesystem::path target;
};

// nullopt when the file is there but cannot be read: its folder cannot be opened (a home not
// mounted or not readable), it cannot be opened (a link that leads nowhere, a file another user
// left), it is not a regular file or it is too large. Only a name with nothing at it is no file.
std::optional<FileText> load(const std::filesystem::path& file) {
    try {
        UniqueFd folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder) return std::nullopt;
        const std::string name = file.filename();
        UniqueFd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        if (!fd) {
            struct stat entry {};
            if (errno == ENOENT && ::fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                return FileText{"", false, files::ownerOnlyFileMode, file};
            return std::nullopt;
        }
        const auto info = files::fstat(fd.get());
        if (!info.isRegular()) return std::nullopt;
        Bytes bytes = files::readAll(fd.get(), maximumFileBytes);
        return FileText{std::string(bytes.begin(), bytes.end()), true, static_cast<mode_t>(info.mode & 07777),
                        std::filesystem::canonical(file)};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void tellKioToReparse() {
    // Only a bus that is really there: GIO would otherwise try to start one through X11.
    const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address || !*address) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                  g_variant_new("(s)", ""), nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

}  // namespace

const std::vector<std::string>& KdeProxyStore::keys() {
    return kdeKeys;
}

KdeProxyStore::KdeProxyStore(std::filesystem::path configFolder) : file_(std::move(configFolder) / fileName) {}

KdeProxyStore KdeProxyStore::ofCurrentUser() {
    return KdeProxyStore(g_get_user_config_dir());
}

bool KdeProxyStore::present() const {
    try {
        // A link is followed by the tool only, as the user: from here it is just there.
        auto info = files::lstatIfPresent(file_);
        return info && (info->isRegular() || info->isSymlink());
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<plist::PlistDict> KdeProxyStore::readValues() const {
    auto file = load(file_);
    if (!file) return std::nullopt;
    plist::PlistDict values;
    bool inGroup = false;
    for (const auto& line : Lines(file->text).lines) {
        if (isGroupHeader(line)) {
            inGroup = isProxyHeader(line);
            if (inGroup) values[groupKey] = true;
            continue;
        }
        if (!inGroup) continue;
        // A key given twice, in one occurrence of the group or in two, is read from its last line.
        if (auto key = keyOf(line); known(key)) {
            auto [start, end] = valueSpan(line);
            values[key] = valueOf(line.substr(start, end - start));
        }
    }
    return values;
}

std::optional<DesktopProxySettings> KdeProxyStore::read() const {
    if (!present()) return std::nullopt;
    auto values = readValues();
    if (!values) return std::nullopt;
    return ProxyTranslation::fromKdeValues(*values);
}

bool KdeProxyStore::writeValues(const StoreChange& change) const {
    std::vector<std::pair<std::string, std::string>> wanted;
    bool addGroup = false;
    for (const auto& [key, value] : change.set) {
        if (key == groupKey) {
            if (value != plist::PlistValue(true)) return false;
            addGroup = true;
            continue;
        }
        auto bytes = bytesOf(value);
        if (!known(key) || !bytes) return false;
        wanted.emplace_back(key, *bytes);
    }
    bool removeGroup = false;
    for (const auto& key : change.reset) {
        removeGroup = removeGroup || key == groupKey;
        if (!known(key) && key != groupKey) return false;
    }
    if (change.empty()) return true;

    auto file = load(file_);
    if (!file) return false;
    Lines edited(file->text);
    edited.lines = editLines(edited.lines, wanted, change.reset, addGroup, edited.finalBreak);
    if (removeGroup) removeEmptyGroup(edited.lines);
    const std::string text = edited.text();
    // What is written must read back whole.
    if (text.size() > maximumFileBytes) return false;

    try {
        if (!file->exists) files::mkdir(file_.parent_path(), files::ownerOnlyFolderMode, true);
        files::writeAtomic(file->target, toBytes(text), file->mode);
    } catch (const std::exception&) {
        return false;
    }
    tellKioToReparse();
    return true;
}

}  // namespace velora::desktopproxy
