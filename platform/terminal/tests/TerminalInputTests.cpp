/*
 * Runs a probe program as a child process and checks what its line and secret readers return. Two
 * tests drive it through a pseudo-terminal, where echo can be seen on the screen. The other two
 * feed it piped input without a controlling terminal.
 */
#include <gtest/gtest.h>

#include <string>

#include "testsupport/ChildProcess.h"
#include "testsupport/PtyProcess.h"

namespace velora::testing {
namespace {

const std::string probe = VELORA_TERMINAL_PROBE;

TEST(TerminalInput, LineAsTypedAndSecretWithoutEchoThenEchoBack) {
    PtyProcess run({probe});
    ASSERT_TRUE(run.waitFor("Test email: "));
    run.type("  Foo@X.com \n");
    // The prompt appears only after echo is off; typing the secret before it could put it on the
    // screen.
    ASSERT_TRUE(run.waitFor("Test password: "));
    run.type("hunter2\n");
    // The probe prints this after readSecret has returned, so echo is already restored when the
    // next text is typed.
    ASSERT_TRUE(run.waitFor("line="));
    run.type("visible\n");
    EXPECT_EQ(run.wait(), 0);
    std::string screen = run.output();
    EXPECT_NE(screen.find("line=[  Foo@X.com ] secret=[2retnuh]"), std::string::npos) << screen;
    // The probe prints the secret reversed, so "hunter2" could appear here only through echo.
    EXPECT_EQ(screen.find("hunter2"), std::string::npos) << "the secret was echoed: " << screen;
    // Echo is back on for the next line, so the typed text shows.
    EXPECT_NE(screen.find("visible\nafter=[visible]"), std::string::npos) << screen;
}

TEST(TerminalInput, EndOfInputGivesNoValueAtEitherPrompt) {
    PtyProcess run({probe});
    ASSERT_TRUE(run.waitFor("Test email: "));
    run.endInput();
    ASSERT_TRUE(run.waitFor("Test password: "));
    run.endInput();
    ASSERT_TRUE(run.waitFor("line="));
    run.endInput();
    EXPECT_EQ(run.wait(), 0);
    EXPECT_NE(run.output().find("line=none secret=none"), std::string::npos) << run.output();
}

TEST(TerminalInput, CarriageReturnAndLastLineWithoutNewlineAndNoTerminal) {
    // setsid leaves the probe without a controlling terminal.
    auto result = testing::runProcess({"/usr/bin/setsid", "-w", probe}, {.input = "first\r\nlast-line"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("line=[first] secret=none"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("after=[last-line]"), std::string::npos) << result.out;
}

TEST(TerminalInput, LineLongerThanTheCapIsAFailedRead) {
    // One byte more than the default cap of 65'536: the reader gives up on the last 'a', and the
    // newline is left for the next read.
    auto result = testing::runProcess({"/usr/bin/setsid", "-w", probe}, {.input = std::string(65'537, 'a') + "\n"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("line=none"), std::string::npos);
}

}  // namespace
}  // namespace velora::testing
