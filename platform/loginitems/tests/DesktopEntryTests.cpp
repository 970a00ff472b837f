/*
 * Checks the writing and reading of desktop entry text against each other and against fixed
 * strings. A round trip alone would pass if both sides shared a mistake, so the quoting cases
 * spell out the exact characters. Further cases cover Exec values, text that must be refused and
 * the two keys that switch an entry off.
 */
#include "platform/loginitems/DesktopEntry.h"

#include <gtest/gtest.h>

namespace velora::loginitems {
namespace {

std::string entryRunning(std::string_view path) {
    return "[Desktop Entry]\nType=Application\nExec=" + DesktopEntry::escapeValue(DesktopEntry::quotedProgram(path)) +
           "\n";
}

TEST(DesktopEntry, ProgramPathsSurviveTheRoundTripThroughAnEntry) {
    // The paths bring in blanks, quotes, "%", backslashes and a tab. Unescaped, the line feed
    // would cut the Exec line in two, and the second half, having no "=", would make parse fail.
    for (std::string_view path :
         {"/Apps/Tesmora.app/Contents/MacOS/VeloraClient", "/Apps/My Apps/Tesmora.app/x", "/a\"quote/x", "/a$HOME/x",
          "/a%U%%/x", "/a`id`/x", "/a\\b/x", "/a\nline/x", "/tab\there/x", "/中文/客户端"}) {
        auto keys = DesktopEntry::parse(entryRunning(path));
        ASSERT_TRUE(keys) << path;
        EXPECT_EQ(DesktopEntry::program(keys->at("Exec")), std::string(path));
    }
}

TEST(DesktopEntry, QuotingEscapesWhatIsSpecialInsideQuotesAndDoublesPercent) {
    EXPECT_EQ(DesktopEntry::quotedProgram("/a b/c"), "\"/a b/c\"");
    EXPECT_EQ(DesktopEntry::quotedProgram("/a\"$`\\%"), "\"/a\\\"\\$\\`\\\\%%\"");
    // One backslash in the path is four in the file.
    EXPECT_EQ(DesktopEntry::escapeValue(DesktopEntry::quotedProgram("\\")), "\"\\\\\\\\\"");
}

TEST(DesktopEntry, ProgramOfExecLines) {
    struct Case {
        std::string_view exec;
        std::optional<std::string> program;
    };
    // A "%U" after the closing quote is an argument and is ignored, while one joined to the path
    // is refused.
    for (const Case& c : std::initializer_list<Case>{
             {"/usr/bin/app --flag", "/usr/bin/app"},
             {"\"/opt/my app\" %U", "/opt/my app"},
             {"\"/unterminated", std::nullopt},
             {"/usr/bin/app%U", std::nullopt},
             {"/usr/bin/100%%", "/usr/bin/100%"},
             {"", std::nullopt},
         }) {
        EXPECT_EQ(DesktopEntry::program(c.exec), c.program) << c.exec;
    }
}

TEST(DesktopEntry, ParsingKeepsTheMainGroupAndRefusesWhatIsNoEntry) {
    // Exec stands only in the second group, so its absence shows that keys there are skipped.
    auto keys = DesktopEntry::parse(
        "# comment\n\n[Desktop Entry]\nName = App \nName[de]=Anwendung\nHidden=true\n[Desktop Action "
        "x]\nExec=/other\n");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->at("Name"), "App");
    EXPECT_FALSE(keys->contains("Name[de]"));
    EXPECT_FALSE(keys->contains("Exec"));
    EXPECT_TRUE(DesktopEntry::isDisabled(*keys));

    // In turn: no group at all, a key before any group, another group first, a line without "=",
    // an unclosed header and binary data. The last literal is split because "\x7fE" would take the
    // E as a further hex digit.
    for (std::string_view text : {"", "Exec=/x\n", "[Other]\n[Desktop Entry]\nExec=/x\n", "[Desktop Entry]\ngarbage\n",
                                  "[Desktop Entry\nExec=/x\n",
                                  "\x7f"
                                  "ELF binary"}) {
        EXPECT_FALSE(DesktopEntry::parse(text)) << text;
    }
}

TEST(DesktopEntry, DisabledByEitherKey) {
    using Keys = std::map<std::string, std::string, std::less<>>;
    EXPECT_TRUE(DesktopEntry::isDisabled(Keys{{"X-GNOME-Autostart-enabled", "false"}}));
    EXPECT_FALSE(DesktopEntry::isDisabled(Keys{{"X-GNOME-Autostart-enabled", "true"}, {"Hidden", "false"}}));
    EXPECT_FALSE(DesktopEntry::isDisabled(Keys{}));
}

}  // namespace
}  // namespace velora::loginitems
