#include "VeloraClient/texts-and-diagnostics/EnglishTable.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora::L10n {
namespace {

std::size_t placeholders(std::string_view text) {
    std::size_t count = 0;
    for (auto at = text.find("%@"); at != std::string_view::npos; at = text.find("%@", at + 2)) {
        ++count;
    }
    return count;
}

TEST(EnglishTable, EveryRowIsUniqueAndKeepsItsPlaceholders) {
    const auto rows = englishRows();
    ASSERT_EQ(rows.size(), 285u);
    EXPECT_EQ(english().size(), 285u) << "duplicate keys";
    std::size_t withPlaceholders = 0;
    for (const auto& [key, value] : rows) {
        EXPECT_FALSE(value.empty()) << key;
        EXPECT_EQ(placeholders(value), placeholders(key)) << key;
        withPlaceholders += placeholders(key) > 0 ? 1 : 0;
    }
    EXPECT_EQ(withPlaceholders, 37u);
}

TEST(EnglishTable, EnglishTextsFollowTheKeysConventions) {
    const std::regex code(R"([A-Z][A-Z0-9]*_[A-Z0-9_]+)");
    const std::string ellipsis = "…";
    for (const auto& [keyView, valueView] : englishRows()) {
        const std::string key(keyView);
        const std::string value(valueView);
        for (auto it = std::sregex_iterator(key.begin(), key.end(), code); it != std::sregex_iterator(); ++it) {
            EXPECT_NE(value.find(it->str()), std::string::npos) << "code " << it->str() << " lost in " << value;
        }
        if (key.find("泰摩拉云服务") != std::string::npos) {
            EXPECT_NE(value.find("Tesmora Cloud"), std::string::npos) << value;
        }
        EXPECT_EQ(key.ends_with(ellipsis), value.ends_with(ellipsis)) << key;
        EXPECT_EQ(key.starts_with(' '), value.starts_with(' ')) << key;
        EXPECT_EQ(key.find('\n') != std::string::npos, value.find('\n') != std::string::npos) << key;
    }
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
    for (const auto& [key, value] : contracts) {
        const auto found = english().find(key);
        ASSERT_NE(found, english().end()) << key;
        EXPECT_EQ(found->second, value);
    }
}

}  // namespace
}  // namespace velora::L10n
