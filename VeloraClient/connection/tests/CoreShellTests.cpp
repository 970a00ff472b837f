/*
 * Compares the command strings built by CoreShell character by character, without running any of
 * them. A command may pass through two layers: its words are quoted for the shell, and
 * administratorStatement then quotes the whole as an AppleScript literal. The supervisor script
 * goes a similar way, quoted once more as the argument of sh -c.
 */
#include "VeloraClient/connection/CoreShell.h"

#include <gtest/gtest.h>

#include <string>

namespace velora {
namespace {

TEST(CoreShellQuoting, ShellWords) {
    // An empty word needs its quotes, or the shell would drop the argument.
    EXPECT_EQ(CoreShell::shellQuote(""), "''");
    // A single quote cannot be escaped inside single quotes, so the text is closed, an escaped
    // quote added and the text reopened.
    EXPECT_EQ(CoreShell::shellQuote("'"), "''\\'''");
    EXPECT_EQ(CoreShell::shellQuote("/Applications/Tesmora.app"), "'/Applications/Tesmora.app'");
    // Inside single quotes the shell leaves $HOME, backticks and double quotes as they are.
    EXPECT_EQ(CoreShell::shellQuote("it's $HOME `x` \"y\""), "'it'\\''s $HOME `x` \"y\"'");
}

TEST(CoreShellQuoting, AppleScriptLiterals) {
    EXPECT_EQ(CoreShell::appleScriptQuote(""), "\"\"");
    EXPECT_EQ(CoreShell::appleScriptQuote("\\\""), "\"\\\\\\\"\"");
    // A line feed becomes backslash and n, while a carriage return and a tab pass through
    // unchanged.
    EXPECT_EQ(CoreShell::appleScriptQuote("a\nb"), "\"a\\nb\"");
    EXPECT_EQ(CoreShell::appleScriptQuote("a\r\tb"), "\"a\r\tb\"");
}

TEST(CoreShellQuoting, InstallationAndRemovalCommandsInBothLayers) {
    // The path holds an apostrophe, a space and double quotes, so a slip in either layer shows.
    const std::string script = "/Applications/Tes'mora \"1\".app/Contents/Resources/install-service.sh";
    const std::string bundle = "/Applications/Tes'mora \"1\".app";
    struct Row {
        std::string command;
        std::string expected;
    };
    const Row rows[] = {
        {CoreShell::installationCommand(script, bundle, 501, false),
         "/bin/sh '/Applications/Tes'\\''mora \"1\".app/Contents/Resources/install-service.sh' install "
         "'/Applications/Tes'\\''mora \"1\".app' 501"},
        {CoreShell::installationCommand("/a.sh", "/A.app", 0, true),
         "/bin/sh '/a.sh' install '/A.app' 0 --reenable-disabled"},
        {CoreShell::removalCommand("/x/install-service.sh"), "/bin/sh '/x/install-service.sh' uninstall"},
    };
    for (const Row& row : rows) EXPECT_EQ(row.command, row.expected);
    // The shell layer's backslash is doubled by the outer layer, the inner double quotes escaped.
    EXPECT_EQ(CoreShell::administratorStatement(rows[0].command),
              "do shell script \"/bin/sh '/Applications/Tes'\\\\''mora \\\"1\\\".app/Contents/Resources/"
              "install-service.sh' install '/Applications/Tes'\\\\''mora \\\"1\\\".app' 501\" with administrator "
              "privileges");
    EXPECT_EQ(CoreShell::administratorStatement("a\nb"), "do shell script \"a\\nb\" with administrator privileges");
}

// The order of steps carries the guarantees. The exit trap is set before the core starts, and
// signals merely exit, so each of these ends goes through cleanup. Cleanup ignores further
// signals, waits for the core to finish, deletes config.json and touches done last, so done means
// the core is gone.
const char* const expectedScript =
    "umask 077\n"
    "cd '/tmp/run dir' || exit 1\n"
    "/usr/bin/touch launched\n"
    "child=''\n"
    "cleanup() {\n"
    "    trap '' INT TERM HUP\n"
    "    if [ -n \"$child\" ]; then\n"
    "        /bin/kill -TERM \"$child\" 2>/dev/null\n"
    "        wait \"$child\" 2>/dev/null\n"
    "    fi\n"
    "    /bin/rm -f config.json\n"
    "    /usr/bin/touch done\n"
    "}\n"
    "trap cleanup EXIT\n"
    "trap 'exit 0' INT TERM HUP\n"
    "[ ! -f stop ] || exit 0\n"
    "/bin/kill -0 4242 2>/dev/null || exit 0\n"
    "'/opt/core/sing-box' run -c config.json >core.log 2>&1 &\n"
    "child=$!\n"
    "/bin/sleep 1\n"
    "/bin/kill -0 \"$child\" 2>/dev/null || exit 1\n"
    "/usr/bin/touch started\n"
    "while /bin/kill -0 4242 2>/dev/null && [ ! -f stop ] && /bin/kill -0 \"$child\" 2>/dev/null; do\n"
    "    /bin/sleep 1\n"
    "done";

TEST(CoreShellSupervisor, TheScriptByteForByte) {
    EXPECT_EQ(CoreShell::watchdog("/opt/core/sing-box", "/tmp/run dir", 4242), expectedScript);
}

TEST(CoreShellSupervisor, TheLaunchCommand) {
    std::string script = CoreShell::watchdog("/c", "/f/", 7);
    // HUP is ignored first, which the background shell inherits. The double slash shows that the
    // folder is joined as given, without tidying its trailing slash.
    EXPECT_EQ(CoreShell::launchCommand("/c", "/f/", 7),
              "trap '' HUP; /bin/sh -c " + CoreShell::shellQuote(script) + " >'/f//supervisor.log' 2>&1 </dev/null &");
    // The folder appears both in the redirection and in the script's cd, and an apostrophe must be
    // quoted in each.
    std::string quoted = CoreShell::launchCommand("/c", "/tmp/it's", 7);
    EXPECT_NE(quoted.find(" >'/tmp/it'\\''s/supervisor.log' 2>&1"), std::string::npos);
    EXPECT_NE(CoreShell::watchdog("/c", "/tmp/it's", 7).find("cd '/tmp/it'\\''s' || exit 1\n"), std::string::npos);
}

}  // namespace
}  // namespace velora
