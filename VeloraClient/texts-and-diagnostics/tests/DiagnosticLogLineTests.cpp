/*
 * Checks the two stages of a log line: the plain JSON row made from an event, its fields and a
 * time, and the sealed line made from that row. The sealing tests open each line again with a test
 * helper and compare the row, the length and the nonce.
 */
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogLine.h"

#include <gtest/gtest.h>

#include "VeloraClient/texts-and-diagnostics/tests/LogDecryption.h"

namespace velora {
namespace {

using namespace std::chrono;

// The extra 900 ms show that a row's time is cut to whole seconds, not rounded: 5.9 s is written
// as 05Z.
const system_clock::time_point kTime = sys_days{2026y / January / 2} + 3h + 4min + 5s + 900ms;

TEST(DiagnosticLogRow, MembersInOrderCompactAndEscapedAsTheServiceExpects) {
    const DiagnosticLogLine::Fields fields{
        {"zeta", "last"},
        {"host", "a/b"},
        {"note", "q\"\\\n\t\x01\x1f é ✓"},
    };
    EXPECT_EQ(DiagnosticLogLine::row("tunnel/dns.fail", fields, kTime),
              R"({"event":"tunnel\/dns.fail","fields":{"host":"a\/b","note":"q\"\\\n\t\u0001\u001f é ✓",)"
              R"("zeta":"last"},"time":"2026-01-02T03:04:05Z"})");
    EXPECT_EQ(DiagnosticLogLine::row("app.start", {}, kTime),
              R"({"event":"app.start","fields":{},"time":"2026-01-02T03:04:05Z"})");
}

TEST(DiagnosticLogRow, InvalidUtf8BecomesReplacementCharactersSoTheRowStaysText) {
    // A byte that cannot start a character and a lead byte with nothing after it each become one
    // U+FFFD, encoded as EF BF BD.
    EXPECT_EQ(DiagnosticLogLine::row("e\xff", {{"k", "a\xc3"}}, kTime),
              "{\"event\":\"e\xef\xbf\xbd\",\"fields\":{\"k\":\"a\xef\xbf\xbd\"},\"time\":\"2026-01-02T03:04:05Z\"}");
}

TEST(DiagnosticLogLine, SealedLineOpensWithTheBuildKeyAndHasTheStatedLength) {
    const std::string deviceRow = DiagnosticLogLine::row("device.code", {{"device_code", "0a9f"}}, kTime);
    EXPECT_EQ(deviceRow.size(), 85u);

    for (const std::string& row :
         {deviceRow, std::string(), std::string(1, 'x'), std::string(2, 'y'), std::string(1000, 'z')}) {
        const std::string line = DiagnosticLogLine::seal(testing::logKey(), row);
        EXPECT_EQ(line.size(), DiagnosticLogLine::lineLength(row.size()));
        // The first newline found must be the last byte, so a sealed line stays one line in the
        // file.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
        const auto opened = testing::openLogLine(line);
        ASSERT_TRUE(opened.has_value()) << row.size();
        EXPECT_EQ(opened->row, row);
    }
    // 152 Base64 characters, enough for 112 to 114 bytes, plus the newline.
    EXPECT_EQ(DiagnosticLogLine::lineLength(85), 153u);
}

TEST(DiagnosticLogLine, EveryLineGetsAFreshNonce) {
    const auto first = testing::openLogLine(DiagnosticLogLine::seal(testing::logKey(), "same row"));
    const auto second = testing::openLogLine(DiagnosticLogLine::seal(testing::logKey(), "same row"));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->nonce, second->nonce);
}

}  // namespace
}  // namespace velora
