/*
 * Checks the table that maps the client's Chinese texts to English, row by row and as a whole. Two
 * lists of stated rows pin key, English text and position, while the other tests walk the whole
 * table for uniqueness, placeholders, error codes, punctuation and wording, or look up single
 * texts by key. englishRows() gives the rows in order and english() gives the lookup by key, and
 * the tests hold the two to the same size. Several tests also fix a count of matching rows, so
 * adding, removing or moving a row usually means changing numbers here as well.
 */
#include "VeloraClient/texts-and-diagnostics/EnglishTable.h"

#include <gtest/gtest.h>

#include <iterator>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora::L10n {
namespace {

// Counts "%@" from left to right and goes on two bytes after each hit, past the marker just found.
// "%@ (v%@)" gives 2, and a text without a marker, or an empty one, gives 0 because the first find
// already returns npos.
std::size_t placeholders(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("%@"); at != std::string_view::npos; at = text.find("%@", at + 2)) {
        ++count;
    }
    return count;
}

// Rows whose English text is fixed where the text is specified: first the texts given with the table
// itself, then those stated where a window, menu or error shows the text.
struct StatedRow {
    // Must be at least 1: the test subtracts 1 to get the index, and an unsigned 0 would wrap
    // around to a huge value.
    std::size_t row;  // counted from 1 in the table's order
    // Compared byte for byte with the table's key, including full-width punctuation, leading
    // spaces and line breaks.
    std::string_view key;
    std::string_view english;
};

// Every text with a placeholder is in this list, 37 in all, the same number that a later test
// expects of the whole table. A new text with a placeholder therefore changes that count, and a
// row inserted in the table shifts the numbers of all rows after it, here and in the second list.
const StatedRow kGivenWithTheTable[] = {
    {1, "设备码：%@", "Device Code: %@"},
    {2, "子账号设备码：%@", "Subaccount Device Code: %@"},
    {22, "发现新版本：%@\n当前版本：%@", "New version: %@\nCurrent version: %@"},
    {40, "报告编号：%@", "Report ID: %@"},
    {42, "日志已上传，报告编号：%@", "Logs uploaded. Report ID: %@"},
    {43, "暂无日志可上传。", "There are no logs to upload."},
    {45, "服务器拒绝了日志请求，请更新客户端后重试。",
     "The server rejected the log request. Update the app and try again."},
    {46, "登录凭据已失效。重新登录后可关联账号，再次点击「上传日志」将匿名发送。",
     "The sign-in token has expired. Sign in again to link the report to your account, or click Upload Logs again to "
     "send it anonymously."},
    {47, "当前账号无法上传日志，请检查账号或设备绑定状态。",
     "This account cannot upload logs. Check the account or device registration."},
    {48, "日志过大，服务器未接收。", "The log is too large and was not accepted."},
    {49, "服务器不支持当前日志格式，请更新客户端后重试。",
     "The server does not support this log format. Update the app and try again."},
    {50, "上传过于频繁，请在 %@ 秒后重试。", "Too many uploads. Try again in %@ seconds."},
    {51, "上传过于频繁，请稍后重试。", "Too many uploads. Try again later."},
    {52, "日志上传服务暂不可用，请稍后重试。", "The log upload service is unavailable. Try again later."},
    {53, "未收到有效的日志报告编号，请稍后重试。", "No valid log report ID was received. Try again later."},
    {55, "开发诊断日志", "Developer Diagnostics"},
    {56, "输入日志解密密钥", "Enter the log decryption key"},
    {57, "解密 / 刷新日志", "Decrypt / Refresh Logs"},
    {58, "正在解密日志…", "Decrypting logs…"},
    {59, "暂无日志", "No logs available"},
    {60, "日志已解密，仅在本窗口显示。", "Logs decrypted for display in this window only."},
    {61, "密钥不正确", "Incorrect key"},
    {62, "无法读取日志，文件可能损坏或无法访问。", "Unable to read logs. The file may be damaged or inaccessible."},
    {87, "退出客户端", "Quit Tesmora Cloud"},
    {94, " 正在使用内置默认规则。", " Using bundled default rules."},
    {97, "系统代理设置失败（E_SYSTEM_PROXY）。", "Unable to configure the system proxy (E_SYSTEM_PROXY)."},
    {98, "系统代理恢复失败，后台服务正在重试（E_PROXY_RESTORE）。",
     "Unable to restore system proxy settings. The background service is retrying (E_PROXY_RESTORE)."},
    {100, "分流规则：%@ · 代理 %@ / 直连 %@ / IP %@。更新在下次连接生效。",
     "Routing rules: %@ · Proxy %@ / Direct %@ / IP %@. Updates apply on the next connection."},
    {101, " 更新失败，继续使用本地规则。", " Update failed; using cached rules."},
    {102, "最后更新成功时间：%@", "Last successful update: %@"},
    {103, "账户余额：%@", "Account balance: %@"},
    {113, "第 %@ 行域名无效。每行填写一个域名，不含网址前缀、路径或通配符，最多 1000 个。",
     "Invalid domain on line %@. Enter one domain per line without a URL scheme, path or wildcard. Maximum: 1,000 "
     "domains."},
    {116, "本地代理已连接：%@", "Local proxy connected: %@"},
    {117, "操作未完成，请稍后重试。", "The operation could not be completed. Try again later."},
    {118, "%@ · 延迟为 TCP 握手参考值；Hy2 不使用 TCP 测速",
     "%@ · Latency measures TCP handshakes; not available for Hy2 (UDP)."},
    {119, "%@ 已请求服务清理本次连接，请检查或修复服务。",
     "%@ Connection cleanup requested. Check or repair the VPN service."},
    {120, "%@ 节点", "%@ server"},
    {126, "SS 插件 %@", "SS plugin %@"},
    {136, "VPN 已连接：%@", "VPN connected: %@"},
    {141, "传输方式 %@", "transport %@"},
    {160, "官网续费 [套餐到期：%@]", "Renew Subscription [Expires: %@]"},
    {167, "已有连接正在运行，请先断开。", "A VPN connection is already running. Disconnect it first."},
    {170, "已登录，但账户未能保存。%@", "Signed in, but your account could not be saved. %@"},
    {171, "已读取 %@ 个节点。请选择节点并启动 VPN。", "Loaded %@ servers. Select a server and connect to VPN."},
    {173, "已连接", "Connected"},
    {174, "开发模式", "Development Mode"},
    {180, "无法设置隧道 DNS（E_HELPER_DNS）。", "Unable to configure VPN DNS (E_HELPER_DNS)."},
    {181, "无法访问本机密钥环（%@），请检查密钥环是否已解锁。",
     "Unable to access the keyring (%@). Make sure it is unlocked."},
    {188, "服务不可用", "Service Unavailable"},
    {192, "服务已安装 · %@", "Service installed · %@"},
    {193, "服务拒绝配置或内核校验失败（E_HELPER_CONFIG）。",
     "Configuration rejected or core verification failed (E_HELPER_CONFIG)."},
    {202, "未连接", "Disconnected"},
    {210, "正在断开", "Disconnecting"},
    {214, "正在检测节点线路（%@/3）…", "Checking server connectivity (%@/3)…"},
    {216, "正在登录：入口 %@，第 %@/3 次…", "Signing in: endpoint %@, attempt %@/3…"},
    {217, "正在确认系统流量和 DNS（%@/3）…", "Checking system traffic and DNS (%@/3)…"},
    {219, "正在连接", "Connecting"},
    {226, "泰摩拉云服务：%@", "Tesmora Cloud: %@"},
    {227, "泰摩拉云服务：%@ (v%@)", "Tesmora Cloud: %@ (v%@)"},
    {233, "退出账号 [%@] · %@ · VIP:%@", "Sign Out [%@] · %@ · VIP:%@"},
    {241, "登录成功，已读取 %@ 个节点。请选择节点并启动 VPN。",
     "Signed in. Loaded %@ servers. Select a server and connect to VPN."},
    {250, "线路已更新，共 %@ 条。", "Server list updated: %@ servers."},
    {251, "线路连通性检查连续 3 轮未通过（%@），已停止 VPN。请尝试其他线路或检查服务端。",
     "Server connectivity failed after 3 rounds (%@). VPN stopped. Try another server or check the server "
     "configuration."},
    {253, "网络请求失败（%@）", "Network request failed (%@)"},
    {256, "节点代理可用，但系统网络连续 3 轮检查失败（%@），已停止 VPN。",
     "The server proxy works, but the system network failed 3 rounds of checks (%@). VPN stopped."},
    {263, "该节点暂不支持：%@", "Unsupported server setting: %@"},
    {267, "账户：%@ · VIP：%@", "Account: %@ · VIP: %@"},
    {268, "账户：%@ · 无套餐", "Account: %@ · No plan"},
    {274, "连接未完成", "Connection Failed"},
    {275, "连接由其他客户端持有。", "This connection belongs to another client."},
    {285, "；此 VMess 仍使用旧配置 alterID=%@，请确认服务端已更新",
     "; this VMess server uses legacy alterID=%@. Make sure the server has been updated"},
};
// No row here is also in the first list, and none of these texts has a placeholder. The numbers
// follow the same order of the table, with gaps where a row is stated in the first list or in
// neither.
const StatedRow kStatedWhereShown[] = {
    {3, "请升级客户端，提交设备信息后重试。", "Update the client to submit device information, then try again."},
    {4, "设备信息无效，请更新客户端后重试。", "Invalid device information. Update the client and try again."},
    {5, "设备数量已达套餐上限，请在官网账号安全设置中移除不用的设备后重试。",
     "Your plan’s device limit has been reached. Remove unused devices in account security settings on the website, "
     "then try again."},
    {6, "此设备暂不能获取订阅，请在官网账号安全设置中检查设备后重新更新线路。",
     "This device cannot download the subscription. Check your devices in account security settings on the website, "
     "then update the server list again."},
    {7, "无法读取或保存设备标识，请解锁密钥环后重试。已有标识不会被自动重置。",
     "Cannot read or save the device identity. Unlock your keyring and try again. The existing identity has not been "
     "reset."},
    {8, "本地设备标识已损坏，请联系支持人员修复。为避免新增设备，未自动重置标识。",
     "The local device identity is damaged. Contact support to repair it. It has not been reset to avoid registering "
     "another device."},
    {9, "订阅凭证解密或校验失败，请更新客户端或联系服务商。",
     "Subscription credential decryption or validation failed. Update the app or contact your provider."},
    {10, "订阅链接已失效，请重新更新线路。", "The subscription link has expired. Update the server list again."},
    {11, "订阅下载中断，请稍后重新更新线路。",
     "The subscription download was interrupted. Update the server list again later."},
    {13, "请求过于频繁，请稍后重试。", "Too many requests. Please try again later."},
    {18, "VPN 服务准备未完成，可在设置中重试安装 / 修复服务。",
     "VPN service setup was not completed. Retry Install / Repair Service in Settings."},
    {63, "输入 HTTPS 配置源网址", "Enter an HTTPS configuration base URL"},
    {64, "输入配置源的 HTTPS 网址；留空使用默认地址。当前配置域名：",
     "Enter an HTTPS base URL. Leave blank for the default. Current configuration URL:"},
    {65, "更新泰摩拉配置文件成功", "Tesmora configuration updated successfully"},
    {66, "更新泰摩拉配置文件失败", "Failed to update Tesmora configuration"},
    {67, "配置格式不正确：必须包含非空 oU 数组，以及有效的 sU、jU 域名。",
     "Invalid configuration: a non-empty oU array and valid sU and jU domain URLs are required."},
    {68, "配置下载失败，请检查地址和网络后重试。",
     "Configuration download failed. Check the URL and your connection, then try again."},
    {69, "无法保存配置文件，请稍后重试。", "Unable to save the configuration file. Please try again."},
    {70, "取消", "Cancel"},
    {71, "OSS 配置地址", "OSS Configuration URL"},
    {73, "请输入有效的 HTTPS 配置地址。", "Enter a valid HTTPS configuration URL."},
    {74, "请等待当前操作完成后重试。", "Wait for the current operation to finish, then try again."},
    {75, "正在更新配置…", "Updating configuration…"},
    {78, "[关闭续费窗口后方可开启代理]", "[Close the renewal window to enable the proxy]"},
    {79, "节点更新成功", "Servers updated successfully"},
    {80, "节点更新失败", "Failed to update servers"},
    {81, "官网续费 [套餐已到期]", "Renew Subscription [Plan Expired]"},
    {82, "当前无套餐，续费后使用", "No active plan. Renew your subscription to continue."},
    {83, "当前无套餐，请联系主账号持有人续费", "No active plan. Please contact the main account holder to renew."},
    {88, "服务器线路更新成功", "Server list updated successfully"},
    {89, "请重新登录后更新服务器线路。", "Please sign in again to update the server list."},
    {90, "官网续费", "Renew Subscription"},
    {91, "邮箱或密码错误，请重新登录。", "Incorrect email or password. Please sign in again."},
    {93, "账号信息已被修改，请重新登录。", "Your account information has changed. Please sign in again."},
    {109, "域名白名单", "Domain Allowlist"},
    {112, "域名已保存，仅在连接开启时生效。", "Domains saved. Rules apply only while connected."},
    {114, "TUN 模式", "TUN Mode"},
    {125, "SERVICE_BUSY: 请先从菜单断开当前连接。",
     "SERVICE_BUSY: Disconnect the current VPN connection from the menu first."},
    {138, "VPN 服务响应超时，请在设置中检查服务状态。", "VPN service timed out. Check its status in Settings."},
    {139, "VPN 服务已卸载。", "VPN service uninstalled."},
    {140, "VPN 服务已安装，后续连接无需重复输入管理员密码。",
     "VPN service installed. Future connections will not require an administrator password."},
    {143, "停止代理", "Stop Proxy"},
    {144, "全局模式", "Global Mode"},
    {145, "全选", "Select All"},
    {150, "剪切", "Cut"},
    {157, "复制", "Copy"},
    {158, "复制终端代理命令", "Copy Terminal Proxy Command"},
    {164, "客户端已更新，请在设置中点击“安装 / 修复服务”更新授权后重试。",
     "The app was updated. Choose Install / Repair Service in Settings to update authorization, then try again."},
    {168, "已清除本次会话。", "Session cleared."},
    {172, "已读取上次账户信息，正在刷新登录…", "Saved account loaded. Refreshing sign-in…"},
    {177, "当前线路连接失败，尝试切换其他线路", "Unable to connect to this server. Try switching to another server."},
    {178, "撤销", "Undo"},
    {183, "无法连接 VPN 服务，请在设置中安装或修复服务。",
     "Unable to reach the VPN service. Install or repair it in Settings."},
    {184, "暂无线路，请更新服务器线路", "No servers available. Update the server list."},
    {186, "更新服务器线路", "Update Server List"},
    {187, "更新线路失败，请检查网络或稍后重试。", "Unable to update servers. Check your network or try again later."},
    {189, "服务器列表", "Servers"},
    {190, "服务器响应异常，请稍后重试。", "Invalid server response. Try again later."},
    {191, "服务安装或卸载未完成，请检查系统授权。",
     "Service installation or removal did not finish. Check system authorization."},
    {195, "服务正常，VPN 未连接。", "Service is working. VPN disconnected."},
    {196, "服务正常，VPN 正在运行。", "Service is working. VPN running."},
    {209, "正在恢复登录…", "Restoring Sign-In…"},
    {211, "正在更新线路…", "Updating Servers…"},
    {215, "正在登录", "Signing In"},
    {222, "泰摩拉云服务", "Tesmora Cloud"},
    {225, "泰摩拉云服务账户", "Tesmora Cloud Account"},
    {228, "泰摩拉云服务：正在恢复登录", "Tesmora Cloud: Restoring sign-in"},
    {232, "退出账号", "Sign Out"},
    {234, "测试服务器延迟", "Test Server Latency"},
    {236, "登录…", "Sign In…"},
    {239, "登录失败，请检查邮箱、密码或账户状态。", "Sign-in failed. Check your email, password, or account status."},
    {243, "登录请求失败，请检查网络和服务器接口。", "Sign-in request failed. Check your network and server API."},
    {244, "确定", "OK"},
    {245, "粘贴", "Paste"},
    {252, "编辑", "Edit"},
    {255, "自动模式", "Auto Mode"},
    {259, "订阅地址无效，请使用 HTTPS 地址。", "Invalid subscription URL. Use an HTTPS URL."},
    {261, "设置…", "Settings…"},
    {264, "请先登录", "Sign in first"},
    {270, "主账号", "Main account"},
    {271, "子账号", "Subaccount"},
    {272, "未知账号类型", "Unknown account type"},
};

TEST(EnglishTable, StatedEnglishTextsAreTheRowsValues) {
    const auto rows = englishRows();
    using Rows = std::span<const StatedRow>;
    // The two arrays differ in length and thus in type; viewing both as spans gives them one type,
    // so a single loop can run over them.
    for (const Rows table : {Rows(kGivenWithTheTable), Rows(kStatedWhereShown)}) {
        for (const auto& [row, key, english] : table) {
            // Stops the test before the index below could leave the table, for example after rows
            // were removed from its end.
            ASSERT_LE(row, rows.size());
            // Key and English text are both compared at the stated position. A correct translation
            // that has moved to another row still fails, and the row number in the message tells
            // where to look.
            EXPECT_EQ(rows[row - 1].first, key) << "row " << row;
            EXPECT_EQ(rows[row - 1].second, english) << "row " << row;
        }
    }
    // Notices when an entry is dropped from the first list, which the loop above could not, as it
    // checks only what is listed. Adding an entry means raising this number.
    EXPECT_EQ(std::size(kGivenWithTheTable), 71u);
}

TEST(EnglishTable, EveryRowIsUniqueAndKeepsItsPlaceholders) {
    const auto rows = englishRows();
    // Row 285 in the first list is the table's last row, so a row added at the end changes this
    // number but no stated position.
    ASSERT_EQ(rows.size(), 285u);
    // A key that occurs twice takes one place in the lookup but two among the rows, so the lookup
    // would come out smaller than 285.
    EXPECT_EQ(english().size(), 285u) << "duplicate keys";
    std::size_t withPlaceholders = 0;
    for (const auto& [key, value] : rows) {
        EXPECT_FALSE(value.empty()) << key;
        // Compares how many placeholders there are, not where they stand. The row for signing in,
        // with an endpoint and an attempt, needs two on both sides; its "/3" is fixed text and
        // does not count.
        EXPECT_EQ(placeholders(value), placeholders(key)) << key;
        withPlaceholders += placeholders(key) > 0 ? 1 : 0;
    }
    // Counted on the keys, though the check above holds the English texts to the same numbers. The
    // fixed total shows when a placeholder disappears from a key and its translation at once,
    // which the comparison of the two would let through.
    EXPECT_EQ(withPlaceholders, 37u);
}

TEST(EnglishTable, EnglishTextsFollowTheKeysConventions) {
    // Matches capitals or digits joined by at least one underscore, starting with a capital.
    // E_HELPER_DNS matches as "E", "_" and "HELPER_DNS", and SERVICE_BUSY matches too, while VPN,
    // TUN and DNS alone do not, so ordinary abbreviations may be translated freely.
    const std::regex code(R"([A-Z][A-Z0-9]*_[A-Z0-9_]+)");
    const std::string ellipsis = "…";
    for (const auto& [keyView, valueView] : englishRows()) {
        // The regex iterator works on std::string iterators and keeps pointing into the text, so
        // the key is copied into a string that lives through the loop below.
        const std::string key(keyView);
        const std::string value(valueView);
        // A default-constructed iterator marks the end. A key may hold several codes, and each one
        // found must occur unchanged in the English text.
        for (auto it = std::sregex_iterator(key.begin(), key.end(), code); it != std::sregex_iterator(); ++it) {
            EXPECT_NE(value.find(it->str()), std::string::npos) << "code " << it->str() << " lost in " << value;
        }
        // Runs in one direction only: the English text may name the product where the key does
        // not, as in row 87, whose key speaks just of the client.
        if (key.find("泰摩拉云服务") != std::string::npos) {
            EXPECT_NE(value.find("Tesmora Cloud"), std::string::npos) << value;
        }
        // The ellipsis is the single character "…", not three dots. An English text that ends in
        // "..." fails against a key ending in "…", and so does an ellipsis on one side only.
        EXPECT_EQ(key.ends_with(ellipsis), value.ends_with(ellipsis)) << key;
        // Rows 94 and 101 begin with a space in both languages. Trimming it from one side, as an
        // editor or a translator might, is caught here.
        EXPECT_EQ(key.starts_with(' '), value.starts_with(' ')) << key;
        // Asks only whether there is a line break on both sides or on neither; the number and the
        // place of the breaks are left open.
        EXPECT_EQ(key.find('\n') != std::string::npos, value.find('\n') != std::string::npos) << key;
    }
}

TEST(EnglishTable, TextsSpeakOfTheLinuxDesktop) {
    // The rows that name the computer, its administrator, its keyring and its autostart, in both
    // languages.
    const std::pair<const char*, const char*> desktopRows[] = {
        {"安装或更新 VPN 服务需要管理员授权…",
         "Installing or updating the VPN service requires administrator authorization…"},
        {"首次安装需要管理员授权…", "The first installation requires administrator authorization…"},
        {"VPN 服务已安装，后续连接无需重复输入管理员密码。",
         "VPN service installed. Future connections will not require an administrator password."},
        {"当前已是适用于此电脑的最新版本。", "You are running the latest version for this computer."},
        {"未找到适用于此电脑的 sing-box 内核，请重新构建客户端。",
         "No sing-box core for this computer was found. Rebuild the app."},
        {"登录桌面后自动启动客户端。", "Start the app automatically after you log in."},
        {"无法读取或保存设备标识，请解锁密钥环后重试。已有标识不会被自动重置。",
         "Cannot read or save the device identity. Unlock your keyring and try again. The existing identity has not "
         "been "
         "reset."},
        {"无法访问本机密钥环（%@），请检查密钥环是否已解锁。",
         "Unable to access the keyring (%@). Make sure it is unlocked."},
        {"打开自动启动设置", "Open Autostart Settings"},
        {"请在桌面设置的自动启动中允许开机自启。",
         "Allow launch at login in the autostart section of your desktop's settings."},
        {"系统拒绝内核访问（E_PERMISSION），请检查管理员授权及系统安全策略。",
         "The system denied access to the core (E_PERMISSION). Check the administrator authorization and the system's "
         "security policy."},
        {"当前内核不适用于此电脑的处理器", "The current core does not run on this computer's processor"},
        {"客户端正从只读或临时位置运行，请先将其移到一个长期保留的可写文件夹（如主目录中的文件夹），再设置开机自启。",
         "The app is running from a read-only or temporary location. Move it to a writable folder that stays, such as "
         "one in your home folder, then set up launch at login."},
    };
    // Looked up by key, so the position in the table does not matter here. Three of the pairs,
    // rows 7, 140 and 181, are also stated in the lists above, and a change to their wording has
    // to be made in both places.
    for (const auto& [key, value] : desktopRows) {
        const auto found = english().find(key);
        // Has to stop the test, because found is dereferenced on the next line and end() must not
        // be.
        ASSERT_NE(found, english().end()) << key;
        EXPECT_EQ(found->second, value);
    }
    // The three connection-mode help texts open with the same sentence.
    const std::string modeHelpKey = "首次安装后，日常连接无需重复输入管理员密码。\n";
    // Both openings include the line break, so the sentence must fill the first line by itself in
    // the key and in the translation.
    const std::string modeHelpEnglish =
        "After the first installation, you do not need to enter an administrator password for each connection.\n";
    std::size_t modeHelps = 0;
    for (const auto& [key, value] : englishRows()) {
        if (!key.starts_with(modeHelpKey)) continue;
        ++modeHelps;
        EXPECT_TRUE(value.starts_with(modeHelpEnglish)) << value;
    }
    // Without the count, a reworded key would match no row and the loop would pass without having
    // checked anything.
    EXPECT_EQ(modeHelps, 3u);
    // No text names another system or its facilities.
    const std::regex foreign(
        R"(\bMacs?\b|macOS|Apple|钥匙串|登录项|Keychain|keychain|Login Items|System Settings|\bApplications\b)");
    // Both columns are searched, as the pattern holds Chinese and English terms. It is
    // case-sensitive, so "launch at login" passes while "Login Items" would not, and the word
    // boundaries keep longer words that merely contain a term from matching.
    for (const auto& [key, value] : englishRows()) {
        EXPECT_FALSE(std::regex_search(std::string(key), foreign)) << key;
        EXPECT_FALSE(std::regex_search(std::string(value), foreign)) << value;
    }
}

TEST(EnglishTable, TheDomainListHasOneNameInEveryText) {
    // The settings heading names it "Domain Allowlist": every text about that list says so too.
    std::size_t naming = 0;
    for (const auto& [key, value] : englishRows()) {
        // Inside the loop this name hides the function english(), so a lookup by key is not
        // available here under the short name.
        const std::string english(value);
        // Stands before the filter on the key, so it applies to every row. The optional hyphen and
        // the ignored case cover "whitelist", "White-List" and the like.
        EXPECT_FALSE(std::regex_search(english, std::regex("white-?list", std::regex::icase))) << english;
        // From here on only rows whose key uses the Chinese word for the list are looked at.
        if (std::string_view(key).find("白名单") == std::string_view::npos) continue;
        ++naming;
        // Case is ignored because the word is capitalized in the heading of row 109 but may be
        // lower case inside a sentence.
        EXPECT_TRUE(std::regex_search(english, std::regex("\\ballowlist\\b", std::regex::icase))) << english;
    }
    // Row 109 is one of the three. The fixed number makes sure that the filter still finds the
    // rows it is meant for.
    EXPECT_EQ(naming, 3u);
}

TEST(EnglishTable, TextsThatArriveFinishedAtRunTimeAreKeys) {
    // Fixed replies of the helper daemon and the connection state names reach the table whole.
    const std::pair<const char*, const char*> contracts[] = {
        {"已有连接正在运行，请先断开。", "A VPN connection is already running. Disconnect it first."},
        {"服务拒绝配置或内核校验失败（E_HELPER_CONFIG）。",
         "Configuration rejected or core verification failed (E_HELPER_CONFIG)."},
        {"无法设置隧道 DNS（E_HELPER_DNS）。", "Unable to configure VPN DNS (E_HELPER_DNS)."},
        {"系统代理设置失败（E_SYSTEM_PROXY）。", "Unable to configure the system proxy (E_SYSTEM_PROXY)."},
        {"连接由其他客户端持有。", "This connection belongs to another client."},
        {"系统代理恢复失败，后台服务正在重试（E_PROXY_RESTORE）。",
         "Unable to restore system proxy settings. The background service is retrying (E_PROXY_RESTORE)."},
        {"未连接", "Disconnected"},
        {"正在连接", "Connecting"},
        {"已连接", "Connected"},
        {"正在断开", "Disconnecting"},
        {"服务不可用", "Service Unavailable"},
        {"操作未完成，请稍后重试。", "The operation could not be completed. Try again later."},
        {"开发模式", "Development Mode"},
        {"；此 VMess 仍使用旧配置 alterID=%@，请确认服务端已更新",
         "; this VMess server uses legacy alterID=%@. Make sure the server has been updated"},
        {"发现新版本：%@\n当前版本：%@", "New version: %@\nCurrent version: %@"},
    };
    // All of these pairs also stand in the first list at the top, which ties them to a position;
    // here only the key counts. The lookup needs the exact text, so even a different comma or
    // bracket in a key would make it miss. Wording changed here must be changed there too.
    for (const auto& [key, value] : contracts) {
        const auto found = english().find(key);
        // Ends the test at the first key that is missing, since the comparison below reads through
        // the iterator.
        ASSERT_NE(found, english().end()) << key;
        EXPECT_EQ(found->second, value);
    }
}

}  // namespace
}  // namespace velora::L10n
