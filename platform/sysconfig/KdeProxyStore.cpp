#include "platform/sysconfig/KdeProxyStore.h"

#include <fcntl.h>
#include <gio/gio.h>

#include <exception>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/Files.h"

namespace velora::sysconfig {
namespace {

constexpr std::size_t maximumFileBytes = 1024 * 1024;

std::string trimmed(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool isGroupHeader(const std::string& line) {
    auto text = trimmed(line);
    return text.size() >= 2 && text.front() == '[' && text.back() == ']';
}

// The key of a "key=value" line ("" for anything else).
std::string keyOf(const std::string& line) {
    auto equals = line.find('=');
    return equals == std::string::npos ? "" : trimmed(line.substr(0, equals));
}

std::map<std::string, std::string> groupValues(const std::vector<std::string>& lines) {
    std::map<std::string, std::string> values;
    bool inGroup = false;
    for (const auto& line : lines) {
        if (isGroupHeader(line)) {
            inGroup = trimmed(line) == std::string("[") + KdeProxyStore::group + "]";
            continue;
        }
        if (!inGroup) continue;
        auto key = keyOf(line);
        if (!key.empty()) values[key] = trimmed(line.substr(line.find('=') + 1));
    }
    return values;
}

// "http://host port", "http://host:port", "host:port" or "[v6]:port".
ProxyEndpoint parseEndpoint(std::string value) {
    ProxyEndpoint endpoint;
    if (auto scheme = value.find("://"); scheme != std::string::npos) value = value.substr(scheme + 3);
    value = trimmed(value);
    std::string portText;
    if (auto space = value.rfind(' '); space != std::string::npos) {
        portText = trimmed(value.substr(space + 1));
        value = trimmed(value.substr(0, space));
    } else if (auto colon = value.rfind(':'); colon != std::string::npos &&
                                              (value.front() != '[' || value.find(']') < colon) &&
                                              (value.find(':') == colon || value.front() == '[')) {
        portText = value.substr(colon + 1);
        value = value.substr(0, colon);
    }
    if (value.size() >= 2 && value.front() == '[' && value.back() == ']') value = value.substr(1, value.size() - 2);
    endpoint.host = value;
    if (!portText.empty() && portText.size() <= 5 && portText.find_first_not_of("0123456789") == std::string::npos) {
        endpoint.port = std::stoll(portText);
        if (endpoint.port > 65535) endpoint.port = 0;
    }
    return endpoint;
}

std::string formatEndpoint(const char* scheme, const ProxyEndpoint& endpoint) {
    if (endpoint.host.empty()) return "";
    const bool literalV6 = endpoint.host.find(':') != std::string::npos;
    std::string host = literalV6 ? "[" + endpoint.host + "]" : endpoint.host;
    return std::string(scheme) + "://" + host + (endpoint.port ? " " + std::to_string(endpoint.port) : "");
}

std::vector<std::string> splitList(const std::string& value) {
    std::vector<std::string> items;
    std::string item;
    std::istringstream in(value);
    while (std::getline(in, item, ',')) {
        if (auto text = trimmed(item); !text.empty()) items.push_back(text);
    }
    return items;
}

std::string joinList(const std::vector<std::string>& items) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : ",") + item;
    return text;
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

std::optional<DesktopProxySettings> KdeProxyStore::read() const {
    std::string text;
    try {
        auto fd = files::open(file_, O_RDONLY | O_NONBLOCK);
        if (!files::fstat(fd.get()).isRegular()) return std::nullopt;
        Bytes bytes = files::readAll(fd.get(), maximumFileBytes);
        text.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto values = groupValues(linesOf(text));
    DesktopProxySettings settings;
    const std::string type = values["ProxyType"];
    settings.http = parseEndpoint(values["httpProxy"]);
    settings.https = parseEndpoint(values["httpsProxy"]);
    settings.socks = parseEndpoint(values["socksProxy"]);
    settings.ignoreHosts = splitList(values["NoProxyFor"]);
    if (type == "1") {
        settings.mode = "manual";
    } else if (type == "2") {
        settings.mode = "auto";
        settings.autoconfigUrl = values["Proxy Config Script"];
    } else if (type == "3") {
        settings.mode = "auto";
    }
    if (settings.mode != "auto") settings.autoconfigUrl = values["Proxy Config Script"];
    return settings;
}

bool KdeProxyStore::write(const DesktopProxySettings& settings) const {
    std::string text;
    mode_t mode = files::ownerOnlyFileMode;
    try {
        if (auto info = files::lstatIfPresent(file_)) {
            if (!info->isRegular()) return false;
            Bytes bytes = files::readAll(file_, maximumFileBytes);
            text.assign(bytes.begin(), bytes.end());
            mode = info->mode & 0777;
        }
    } catch (const std::exception&) {
        return false;
    }

    std::string type = "0";
    if (settings.mode == "manual") type = "1";
    if (settings.mode == "auto") type = settings.autoconfigUrl.empty() ? "3" : "2";
    std::vector<std::pair<std::string, std::string>> keys = {
        {"ProxyType", type},
        {"httpProxy", formatEndpoint("http", settings.http)},
        {"httpsProxy", formatEndpoint("http", settings.https)},
        {"socksProxy", formatEndpoint("socks", settings.socks)},
        {"NoProxyFor", joinList(settings.ignoreHosts)},
    };
    if (!settings.autoconfigUrl.empty()) keys.emplace_back("Proxy Config Script", settings.autoconfigUrl);

    const std::string header = std::string("[") + group + "]";
    std::vector<std::string> out;
    bool inGroup = false;
    bool found = false;
    auto flush = [&] {
        for (const auto& [key, value] : keys) out.push_back(key + "=" + value);
    };
    for (const auto& line : linesOf(text)) {
        if (isGroupHeader(line)) {
            if (inGroup) flush();
            inGroup = trimmed(line) == header;
            found = found || inGroup;
            out.push_back(line);
            continue;
        }
        if (inGroup) {
            auto key = keyOf(line);
            bool replaced = false;
            for (const auto& wanted : keys) replaced = replaced || wanted.first == key;
            if (replaced) continue;
        }
        out.push_back(line);
    }
    if (inGroup) flush();
    if (!found) {
        if (!out.empty() && !out.back().empty()) out.emplace_back();
        out.push_back(header);
        flush();
    }
    std::string written;
    for (const auto& line : out) written += line + "\n";
    try {
        files::mkdir(file_.parent_path(), files::ownerOnlyFolderMode, true);
        files::writeAtomic(file_, toBytes(written), mode);
    } catch (const std::exception&) {
        return false;
    }
    tellKioToReparse();
    return true;
}

}  // namespace velora::sysconfig
