/*
 * Finds a known failure in the core's start-up logs and returns its user message.
 * readStartupMessage reads the start of each log in turn and hands the text to startupMessage,
 * which looks for the fragments of the table rows.
 */
#include "VeloraClient/connection/CoreDiagnostics.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/unicode/Unicode.h"
#include "runtime/UniqueFd.h"

namespace velora::CoreDiagnostics {
namespace {

// Fragments must be written in lower case, as they are compared with lowered text. Keep this an
// aggregate: the list does not own its strings' array, which lives as long as `rows` only through
// direct brace initialization.
struct Row {
    std::initializer_list<std::string_view> fragments;
    const char* message;
};

// The first row with a matching fragment wins.
const Row rows[] = {
    {{"can't detach from console"}, "后台启动器无法脱离系统授权控制台（E_LAUNCH_CONSOLE），请更新客户端。"},
    {{"detour to an empty direct outbound"}, "DNS 启动配置不兼容（E_DNS_DETOUR），请更新客户端。"},
    {{"address already in use"}, "本机监听端口被占用（E_PORT_BUSY），请重试连接。"},
    {{"operation not permitted", "permission denied"},
     "系统拒绝内核访问（E_PERMISSION），请检查管理员授权及系统安全策略。"},
    {{"register dns configuration notification"}, "无法访问系统 DNS 配置（E_DNS_ACCESS），请从终端启动客户端后重试。"},
    {{"start dns", "dns-transport"}, "DNS 服务启动失败（E_DNS_START）。"},
    {{"tun"}, "系统隧道创建失败（E_TUN_START），请检查系统授权及现有 VPN。"},
    {{"no route", "default interface"}, "未找到可用的网络出口（E_NETWORK），请检查 Wi-Fi 或有线连接。"},
};

// At most the first `logPrefixBytes` bytes; nothing when the file cannot be opened or read.
std::optional<std::string> readPrefix(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer should the path be a named pipe.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    std::string data(logPrefixBytes, '\0');
    std::size_t filled = 0;
    // One read may return fewer bytes than asked, so reading goes on until the buffer is full or
    // the file ends. An interrupted read is retried; another error discards what was read.
    while (filled < data.size()) {
        ssize_t count = ::read(file.get(), data.data() + filled, data.size() - filled);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) break;
        filled += static_cast<std::size_t>(count);
    }
    data.resize(filled);
    return data;
}

}  // namespace

std::optional<std::string> startupMessage(std::string_view log) {
    const std::string lowered = unicode::toLowerFull(log);
    // Row order decides, not the position in the log. "open tun: Operation not permitted" gives
    // E_PERMISSION, although "tun" occurs first, because the broad "tun" row stands lower.
    for (const Row& row : rows) {
        for (std::string_view fragment : row.fragments) {
            if (lowered.find(fragment) != std::string::npos) return L10n::text(row.message);
        }
    }
    return std::nullopt;
}

std::optional<std::string> readStartupMessage(const std::filesystem::path& folder) {
    for (const char* name : {"core.log", "supervisor.log"}) {
        auto data = readPrefix(folder / name);
        if (!data || data->empty()) continue;
        // Lossy decoding replaces malformed bytes, so a changed text means invalid UTF-8 and the
        // next log is tried.
        if (unicode::decodeUtf8Lossy(*data) != *data) continue;
        if (auto message = startupMessage(*data)) return message;
    }
    return std::nullopt;
}

}  // namespace velora::CoreDiagnostics
