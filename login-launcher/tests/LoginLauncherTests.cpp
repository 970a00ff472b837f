/*
 * Runs the opening decision over a table of layouts with fake lookups, so no real bundle or
 * process is consulted. Each row fixes the launcher's path and the answers the lookups give. The
 * loop then checks the outcome and also which lookups were asked and in what order, since a
 * refusal on identifier or extension must come before the running check.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "login-launcher/LoginLauncher.h"

namespace velora {
namespace {

TEST(LoginLauncherTest, OpensOnlyTheEnclosingClientThatIsNotRunningYet) {
    const std::filesystem::path inside =
        "/Applications/Tesmora.app/Contents/Library/LoginItems/TesmoraLoginLauncher.app";
    struct Case {
        const char* name;
        std::filesystem::path own;
        std::optional<std::string> identifier;
        bool running;
        std::vector<std::string> asked;  // what was looked at, in order
        bool opens;
    };
    // The fake identifier lookup ignores the folder, so the last three rows get a matching
    // identifier and are refused by the extension alone. Four steps up from
    // "/home/user/TesmoraLoginLauncher.app" end at "/", which has no extension, and ".APP" fails
    // because the comparison is case-sensitive.
    const std::vector<Case> cases{
        {"good layout", inside, "com.tesmora.mac", false, {"identifier", "running"}, true},
        {"already running", inside, "com.tesmora.mac", true, {"identifier", "running"}, false},
        {"another application", inside, "com.example.other", false, {"identifier"}, false},
        {"no identifier", inside, std::nullopt, false, {"identifier"}, false},
        {"copied out of the bundle",
         "/home/user/TesmoraLoginLauncher.app",
         "com.tesmora.mac",
         false,
         {"identifier"},
         false},
        {"upper-case extension",
         "/Applications/Tesmora.APP/Contents/Library/LoginItems/TesmoraLoginLauncher.app",
         "com.tesmora.mac",
         false,
         {"identifier"},
         false},
        {"no extension",
         "/Applications/Tesmora/Contents/Library/LoginItems/TesmoraLoginLauncher.app",
         "com.tesmora.mac",
         false,
         {"identifier"},
         false},
    };
    for (const Case& row : cases) {
        std::vector<std::string> asked;
        std::filesystem::path examined;
        const auto opened = LoginLauncher::applicationToOpen(
            row.own,
            [&](const std::filesystem::path& folder) {
                asked.push_back("identifier");
                examined = folder;
                return row.identifier;
            },
            [&](std::string_view identifier) {
                asked.push_back("running");
                EXPECT_EQ(identifier, "com.tesmora.mac");
                return row.running;
            });
        EXPECT_EQ(opened.has_value(), row.opens) << row.name;
        // The name is a const char*, so a std::string on one side makes this compare characters
        // instead of pointers.
        if (row.name == std::string("good layout")) {
            EXPECT_EQ(examined, "/Applications/Tesmora.app");
            EXPECT_EQ(opened, std::filesystem::path("/Applications/Tesmora.app"));
        }
        EXPECT_EQ(asked, row.asked) << row.name;
    }
}

}  // namespace
}  // namespace velora
