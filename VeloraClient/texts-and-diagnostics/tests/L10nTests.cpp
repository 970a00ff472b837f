/*
 * Pins down how user-visible text is built, translated and rendered. The Chinese source text
 * doubles as the lookup key: a template with %@ placeholders travels with a separate list of
 * arguments, and L10n::render joins the two in Chinese or English. Most cases pass the language as
 * a flag, so they don't depend on the machine's settings; the run-language test goes through the
 * environment instead, in child processes. The last tests cover strings that are already finished
 * and the choice between an error's own text and a fallback.
 */
#include "VeloraClient/texts-and-diagnostics/L10n.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>

#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"

namespace velora {
namespace {

// Values must stay out of the template because it is the translation key: "2" moves to the
// arguments, while the literal "/3" remains part of the key.
TEST(LocalizedTextBuilder, KeepsLiteralPiecesInTheTemplateAndValuesInTheArguments) {
    const std::string name = "节点 A";
    const LocalizedText built = localized("正在登录：入口 ", arg(name), "，第 ", arg(2), "/3 次…");
    EXPECT_EQ(built.templateText, "正在登录：入口 %@，第 %@/3 次…");
    EXPECT_EQ(built.arguments, (std::vector<std::string>{"节点 A", "2"}));

    // Drives the builder by hand. Three values are appended although the second constructor
    // argument is 2, and all three must arrive. The smallest int64 has no positive counterpart, so
    // formatting that negated it first would overflow.
    LocalizedText::StringInterpolation builder(10, 2);
    builder.appendInterpolation(std::numeric_limits<std::int64_t>::min());
    builder.appendLiteral(" · ");
    builder.appendInterpolation(-7);
    builder.appendInterpolation(std::uint32_t{1234567});
    const LocalizedText numbers(std::move(builder));
    EXPECT_EQ(numbers.templateText, "%@ · %@%@");
    EXPECT_EQ(numbers.arguments, (std::vector<std::string>{"-9223372036854775808", "-7", "1234567"}));

    const LocalizedText plain = "未连接";
    EXPECT_EQ(plain.templateText, "未连接");
    EXPECT_TRUE(plain.arguments.empty());
}

TEST(L10nLanguage, OnlyTheFirstPreferredLanguageDecides) {
    struct Case {
        std::vector<std::string> languages;
        bool chinese;
    };
    // The language part must be exactly "zh" in either case, followed by the end, '-' or '_':
    // "zh-" counts, "zhx" does not. Traditional tags count too, but "yue-Hant-HK" does not, and an
    // empty list means not Chinese.
    const Case cases[] = {
        {{"zh-Hans-CN"}, true},        {{"zh-Hant-TW"}, true},   {{"zh_TW"}, true}, {{"ZH"}, true}, {{"zh"}, true},
        {{"en-US", "zh-Hans"}, false}, {{"yue-Hant-HK"}, false}, {{"zhx"}, false},  {{}, false},    {{"zh-"}, true},
    };
    for (const auto& [languages, chinese] : cases) {
        // front() on an empty list is undefined, so the failure message needs its own text for
        // that case.
        EXPECT_EQ(L10n::usesSimplifiedChinese(languages), chinese)
            << (languages.empty() ? "(empty)" : languages.front());
    }
}

// The language is fixed on first use, so each run is checked in a fresh process.
TEST(L10nLanguage, RunLanguageComesFromTheEnvironmentOfTheProcess) {
    // The threadsafe style runs the test binary anew for each child. A plain fork would inherit a
    // language this process had already fixed.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable must be set before the first L10n call. The child reports through its exit
    // status, since the parent can't see expectations that fail inside it.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "zh_TW:en", 1);
            std::exit(L10n::isChinese() && L10n::text("未连接") == "未连接" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // The list is separated by colons and its order counts: en_US comes first, so the later zh_CN
    // has no effect.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "en_US:zh_CN", 1);
            std::exit(!L10n::isChinese() && L10n::text("未连接") == "Disconnected" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // A change of the language list takes effect at the next start, not within the run.
    EXPECT_EXIT(
        {
            setenv("LANGUAGE", "en_US", 1);
            const bool chineseAtFirstUse = L10n::isChinese();
            setenv("LANGUAGE", "zh_CN", 1);
            std::exit(!chineseAtFirstUse && !L10n::isChinese() && L10n::text("未连接") == "Disconnected" &&
                              L10n::existing("未连接") == "Disconnected"
                          ? 0
                          : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(L10nRender, SubstitutesOnlyWhenPlaceholdersMatchTheArguments) {
    struct Case {
        const char* what;
        std::string templateText;
        std::vector<std::string> arguments;
        bool chinese;
        std::string expected;
    };
    const std::string loaded = "已读取 %@ 个节点。请选择节点并启动 VPN。";
    // The language is chosen even when the counts differ, but then no %@ is filled: one
    // placeholder with {"3", "4"} gives the English text with %@ intact. Inserted text is not
    // scanned again: {"%@", "1.0"} gives "%@ (v1.0)", where a second scan would put 1.0 into the
    // first argument.
    const Case cases[] = {
        {"key, English", loaded, {"3"}, false, "Loaded 3 servers. Select a server and connect to VPN."},
        {"key, Chinese", loaded, {"3"}, true, "已读取 3 个节点。请选择节点并启动 VPN。"},
        {"no key stays Chinese", "未知模板 %@ 与 %@", {"a", "b"}, false, "未知模板 a 与 b"},
        {"too many arguments", loaded, {"3", "4"}, false, "Loaded %@ servers. Select a server and connect to VPN."},
        {"too few arguments", "退出账号 [%@] · %@ · VIP:%@", {"x", "y"}, true, "退出账号 [%@] · %@ · VIP:%@"},
        {"no arguments keep %@", loaded, {}, true, loaded},
        {"no arguments, English", loaded, {}, false, "Loaded %@ servers. Select a server and connect to VPN."},
        {"argument holding %@", "泰摩拉云服务：%@ (v%@)", {"%@", "1.0"}, false, "Tesmora Cloud: %@ (v1.0)"},
        {"leading placeholder",
         "%@ · 延迟为 TCP 握手参考值；Hy2 不使用 TCP 测速",
         {"HK 01"},
         false,
         "HK 01 · Latency measures TCP handshakes; not available for Hy2 (UDP)."},
        {"trailing placeholder", "%@ 节点", {""}, true, " 节点"},
        {"leading blank kept, English", " 正在使用内置默认规则。", {}, false, " Using bundled default rules."},
        {"leading blank kept, Chinese", " 更新失败，继续使用本地规则。", {}, true, " 更新失败，继续使用本地规则。"},
        {"leading blank kept, row 101",
         " 更新失败，继续使用本地规则。",
         {},
         false,
         " Update failed; using cached rules."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(L10n::render(c.templateText, c.arguments, c.chinese), c.expected) << c.what;
    }
}

TEST(L10nExisting, TranslatesWholeKeysAndLeavesEverythingElse) {
    EXPECT_EQ(L10n::existing("未连接", false), "Disconnected");
    EXPECT_EQ(L10n::existing("未连接", true), "未连接");
    EXPECT_EQ(L10n::existing("服务拒绝配置或内核校验失败（E_HELPER_CONFIG）。", false),
              "Configuration rejected or core verification failed (E_HELPER_CONFIG).");
    // Nothing is substituted: a key with a placeholder comes back as its English template.
    EXPECT_EQ(L10n::existing("设备码：%@", false), "Device Code: %@");
    // The exit status makes this string differ from any fixed key, so it comes back unchanged, in
    // Chinese even when English is asked for.
    const std::string withStatus = "VPN 内核已退出（E_HELPER_CORE，exit=1）。";
    EXPECT_EQ(L10n::existing(withStatus, false), withStatus);
    EXPECT_EQ(L10n::existing(withStatus, true), withStatus);
}

// Both a standard exception and a LocalizedError, so the tests can tell which text is used: what()
// says "user-facing", which no expectation accepts.
struct UserFacingError : std::runtime_error, LocalizedError {
    explicit UserFacingError(std::optional<std::string> description)
        : std::runtime_error("user-facing"), description(std::move(description)) {}
    std::optional<std::string> errorDescription() const override { return description; }
    std::optional<std::string> description;
};

TEST(L10nErrorMessage, UsesTheErrorsOwnTextElseTheFallback) {
    // what() is internal wording and must not reach the user, so a plain runtime_error gets the
    // generic sentence.
    const auto plain = std::make_exception_ptr(std::runtime_error("disk on fire"));
    EXPECT_EQ(L10n::errorMessage(plain, false), "The operation could not be completed. Try again later.");
    EXPECT_EQ(L10n::errorMessage(plain, true), "操作未完成，请稍后重试。");

    // A LocalizedError with no description is treated like an error of any other type.
    const auto withoutText = std::make_exception_ptr(UserFacingError(std::nullopt));
    EXPECT_EQ(L10n::errorMessage(withoutText, true), "操作未完成，请稍后重试。");

    // The error's own text was already rendered: it is not looked up again.
    const auto own = std::make_exception_ptr(UserFacingError("未连接"));
    EXPECT_EQ(L10n::errorMessage(own, false), "未连接");
    // This overload takes the error itself and no language flag; the expected text is the same
    // whichever language the process runs in.
    EXPECT_EQ(L10n::errorMessage(UserFacingError("日志过大")), "日志过大");

    // An exception_ptr can hold any thrown type, so handling only std::exception would let this
    // int escape.
    const auto notAnException = std::make_exception_ptr(42);
    EXPECT_EQ(L10n::errorMessage(notAnException, true), "操作未完成，请稍后重试。");
}

}  // namespace
}  // namespace velora
