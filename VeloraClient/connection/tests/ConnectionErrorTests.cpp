/*
 * Checks what users and the diagnostic log get to see of the two connection error types: their
 * texts in Chinese and English, their codes, and their equality. The text tests pass a language
 * and a table of errors with expected texts to a shared helper, which compares them in a child
 * process. That child must set the language before it asks for the first text, because the choice
 * then holds for the whole process. The code and equality tests do not depend on the language and
 * run directly in the test process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "VeloraClient/connection/CoreError.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {
namespace {

using AnyError = std::variant<CoreError, ServiceError>;

std::string describe(const AnyError& error) {
    return std::visit([](const auto& e) { return e.errorDescription().value_or("<none>"); }, error);
}

// The interface language is fixed once per process, so each language is checked in a fresh one.
void expectTexts(const char* language, const std::vector<std::pair<AnyError, std::string>>& texts) {
    // In this style the death test runs the test binary again for the child instead of only
    // forking, so the child does not inherit a language that the parent has already fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child compares all pairs before it exits, and its exit code is the number of mismatches.
    // Two wrong texts give code 2, the expectation of 0 fails, and both pairs have been written to
    // stderr.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", language, 1);
            int failures = 0;
            for (const auto& [error, text] : texts) {
                if (describe(error) != text) {
                    fprintf(stderr, "got \"%s\" want \"%s\"\n", describe(error).c_str(), text.c_str());
                    ++failures;
                }
            }
            std::exit(failures);
        },
        ::testing::ExitedWithCode(0), "");
}

// The expected texts are written out in full, so any change of wording must be made here too. The
// first rows also check that the detail given to an error, such as "SS 插件 kcptun", lands in its
// place within the sentence.
TEST(ConnectionErrors, ChineseTextsOfEveryCase) {
    expectTexts(
        "zh_CN",
        {
            {CoreError(CoreError::unsupported, "SS 插件 kcptun"), "该节点暂不支持：SS 插件 kcptun"},
            {CoreError(CoreError::probeFailed, "连接超时"),
             "线路连通性检查连续 3 轮未通过（连接超时），已停止 VPN。请尝试其他线路或检查服务端。"},
            {CoreError(CoreError::systemProbeFailed, "连接超时"),
             "节点代理可用，但系统网络连续 3 轮检查失败（连接超时），已停止 VPN。"},
            {CoreError(CoreError::systemProxy), "系统代理未能生效，请重试或检查其他代理软件。"},
            {CoreError(CoreError::invalidNode), "节点参数不完整或无效，请更新订阅。"},
            {CoreError(CoreError::missingCore), "未找到适用于此电脑的 sing-box 内核，请重新构建客户端。"},
            {CoreError(CoreError::configuration), "内核配置检查失败，请尝试其他节点。"},
            {CoreError(CoreError::authorization), "未获得管理员授权，VPN 未启动。"},
            {CoreError(CoreError::startup), "VPN 内核启动失败（E_STARTUP）。"},
            {CoreError(CoreError::probe), "节点连通性检查失败，已停止 VPN。请尝试其他节点。"},
            {CoreError(CoreError::systemProbe),
             "本地代理可用，但系统网络检查失败，已停止 VPN。请检查 DNS 或尝试其他线路。"},
            {CoreError(CoreError::stopping), "正在等待内核停止，请稍后重试。"},
            {ServiceError(ServiceError::rejected, "已有连接正在运行，请先断开。"), "已有连接正在运行，请先断开。"},
            {ServiceError(ServiceError::needsApp),
             "当前是 CMake 独立调试程序，请使用打包的 dist/Tesmora.app 连接 VPN。"},
            {ServiceError(ServiceError::needsRepair), "客户端已更新，请在设置中点击“安装 / 修复服务”更新授权后重试。"},
            {ServiceError(ServiceError::install), "服务安装或卸载未完成，请检查系统授权。"},
            {ServiceError(ServiceError::unavailable), "无法连接 VPN 服务，请在设置中安装或修复服务。"},
            {ServiceError(ServiceError::timeout), "VPN 服务响应超时，请在设置中检查服务状态。"},
        });
}

// The expected texts are looked up by their Chinese key, so a reworded translation does not break
// the test. A helper text found in the table is translated, while one that is not, such as the
// port message, stays as it came. The row with "%@" makes sure that a placeholder inside a helper
// text is not filled in or removed.
TEST(ConnectionErrors, EnglishTextsComeFromTheTable) {
    expectTexts("en_US",
                {
                    {CoreError(CoreError::systemProxy),
                     std::string(L10n::english().at("系统代理未能生效，请重试或检查其他代理软件。"))},
                    {CoreError(CoreError::unsupported, "Hy2 obfuscation"),
                     L10n::render(L10n::english().at("该节点暂不支持：%@"), {"Hy2 obfuscation"}, false)},
                    {ServiceError(ServiceError::rejected, "已有连接正在运行，请先断开。"),
                     std::string(L10n::english().at("已有连接正在运行，请先断开。"))},
                    {ServiceError(ServiceError::rejected, "端口 20001, 20002 已被占用"), "端口 20001, 20002 已被占用"},
                    {ServiceError(ServiceError::rejected, "含 %@ 的文本"), "含 %@ 的文本"},
                    {ServiceError(ServiceError::timeout),
                     std::string(L10n::english().at("VPN 服务响应超时，请在设置中检查服务状态。"))},
                });
}

// The code in brackets must survive too: the helper's text is shown whole, not shortened or
// replaced by a general sentence.
TEST(ConnectionErrors, AnUnknownHelperTextShowsUnchangedInChineseToo) {
    expectTexts("zh_CN", {{ServiceError(ServiceError::rejected, "端口 20001 已被占用（E_HELPER_PORT）"),
                           "端口 20001 已被占用（E_HELPER_PORT）"}});
}

// Pins the number after the colon for selected cases, so reordering or inserting cases that shifts
// one of these numbers fails here. The detail "x" does not appear in the code, which keeps the
// payload out of the diagnostic events.
TEST(ConnectionErrors, DiagnosticEventsNameThemByDomainAndCase) {
    EXPECT_EQ(DiagnosticLog::errorCode(CoreError(CoreError::unsupported, "x")), "VeloraClient.CoreError:0");
    EXPECT_EQ(DiagnosticLog::errorCode(CoreError(CoreError::invalidNode)), "VeloraClient.CoreError:4");
    EXPECT_EQ(DiagnosticLog::errorCode(CoreError(CoreError::stopping)), "VeloraClient.CoreError:11");
    EXPECT_EQ(DiagnosticLog::errorCode(ServiceError(ServiceError::rejected, "x")), "VeloraClient.ServiceError:0");
    EXPECT_EQ(DiagnosticLog::errorCode(ServiceError(ServiceError::unavailable)), "VeloraClient.ServiceError:4");
    EXPECT_EQ(DiagnosticLog::errorCode(ServiceError(ServiceError::timeout)), "VeloraClient.ServiceError:5");
}

// Two errors of the same case with different details must count as different; comparing the case
// alone would make "a" and "b" equal.
TEST(ConnectionErrors, EqualByCaseAndPayload) {
    EXPECT_EQ(CoreError(CoreError::unsupported, "a"), CoreError(CoreError::unsupported, "a"));
    EXPECT_FALSE(CoreError(CoreError::unsupported, "a") == CoreError(CoreError::unsupported, "b"));
    EXPECT_FALSE(ServiceError(ServiceError::rejected, "a") == ServiceError(ServiceError::rejected, "b"));
}

}  // namespace
}  // namespace velora
