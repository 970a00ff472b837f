/*
 * Checks the settings against real files below a temporary root: what a new instance reads back,
 * how types are kept apart, and what happens when the file cannot be read or written. Values are
 * stored through set, so these tests cover the property-list encoding as well.
 */
#include "platform/defaults/UserDefaults.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/files/Files.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

TEST(UserDefaults, ValuesSurviveANewInstanceInAnOwnerOnlyFile) {
    testing::TempRoot root;
    const auto file = root.path() / "Library/Preferences/app.plist";
    {
        // The scope ends this instance before the next is made, so what reread finds can only have
        // come from the file.
        UserDefaults defaults(file);
        defaults.set("source", "https://cfg.example/s.json");
        defaults.set("domains", plist::PlistArray{"a.example", "b.example"});
        defaults.set("revoked", true);
        // Stored first and then removed, to show that a removal reaches the file too.
        defaults.set("gone", "x");
        defaults.remove("gone");
    }
    UserDefaults reread(file);
    EXPECT_EQ(reread.string("source"), "https://cfg.example/s.json");
    EXPECT_EQ(reread.stringArray("domains"), (std::vector<std::string>{"a.example", "b.example"}));
    EXPECT_EQ(reread.boolean("revoked"), true);
    EXPECT_EQ(reread.string("gone"), std::nullopt);
    EXPECT_EQ(reread.object("domains"), plist::PlistValue(plist::PlistArray{"a.example", "b.example"}));
    EXPECT_EQ(reread.object("revoked"), plist::PlistValue(true));
    EXPECT_EQ(reread.object("gone"), std::nullopt);
    EXPECT_EQ(files::lstat(file).mode, 0600u);
    // The folder did not exist before, so its mode comes from the first save.
    EXPECT_EQ(files::lstat(file.parent_path()).mode, 0700u);
}

TEST(UserDefaults, ValuesOfAnotherTypeAreAbsent) {
    testing::TempRoot root;
    UserDefaults defaults(root.path() / "d.plist");
    defaults.set("number", 7);
    // A single integer among strings is enough to make stringArray answer nothing.
    defaults.set("mixed", plist::PlistArray{"a", 1});
    EXPECT_EQ(defaults.string("number"), std::nullopt);
    EXPECT_EQ(defaults.boolean("number"), std::nullopt);
    EXPECT_EQ(defaults.stringArray("mixed"), std::nullopt);
    EXPECT_EQ(defaults.stringArray("missing"), std::nullopt);
}

TEST(UserDefaults, RealsReadStoredNumbersOnly) {
    testing::TempRoot root;
    UserDefaults defaults(root.path() / "d.plist");
    defaults.set("real", 1714552200.5);
    defaults.set("integer", 7);
    // Text that looks like a number is not converted.
    defaults.set("text", "7");
    EXPECT_EQ(defaults.real("real"), 1714552200.5);
    EXPECT_EQ(defaults.real("integer"), 7.0);
    EXPECT_EQ(defaults.real("text"), std::nullopt);
    EXPECT_EQ(defaults.real("missing"), std::nullopt);
    // A fresh instance shows that the fraction survives the file; .5 has an exact binary form, so
    // plain equality is enough.
    EXPECT_EQ(UserDefaults(root.path() / "d.plist").real("real"), 1714552200.5);
}

TEST(UserDefaults, AnUnreadableFileHoldsNothingAndAFailedWriteKeepsTheValue) {
    testing::TempRoot root;
    const auto file = root.path() / "d.plist";
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // constructor reads it.
    std::ofstream(file) << "not a property list";
    UserDefaults garbage(file);
    EXPECT_EQ(garbage.string("k"), std::nullopt);

    // A regular file where the folder should be: the write fails, the run keeps the value.
    std::ofstream(root.path() / "blocked") << "";
    UserDefaults blocked(root.path() / "blocked" / "d.plist");
    blocked.set("k", "v");
    // set changes the dictionary before it tries to save, so the value is there although no file
    // was written.
    EXPECT_EQ(blocked.string("k"), "v");
}

}  // namespace
}  // namespace velora
