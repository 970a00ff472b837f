/*
 * Checks Bundle against real Info.plist files written under a temporary folder. The fixture builds
 * the application path and the property list text, and each test writes a file, makes a Bundle and
 * looks values up. Because a Bundle loads its file once, the order of writing, constructing and
 * first lookup decides what a test sees.
 */
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testsupport/TempRoot.h"

namespace velora::bundle {
namespace {

using plist::PlistValue;

class BundleTest : public ::testing::Test {
protected:
    std::filesystem::path app() const { return root_.path() / "Velora.app"; }

    void writeInfo(const std::string& text) const {
        std::filesystem::create_directories(app() / "Contents");
        std::ofstream(app() / "Contents" / "Info.plist", std::ios::trunc) << text;
    }

    static std::string infoDocument(const std::string& entries) {
        return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>)" +
               entries + "</dict></plist>\n";
    }

    testing::TempRoot root_;
};

TEST_F(BundleTest, ValuesKeepTheirKindAndMissingKeysHaveNone) {
    writeInfo(
        infoDocument("<key>CFBundleShortVersionString</key><string>2.4.1</string>"
                     "<key>CFBundleVersion</key><integer>241</integer>"
                     "<key>Empty</key><string></string>"));
    const Bundle bundle(app());

    EXPECT_EQ(bundle.infoValue("CFBundleShortVersionString"), PlistValue("2.4.1"));
    // Stops the test here when the value is missing, since the next line dereferences the
    // optional.
    ASSERT_TRUE(bundle.infoValue("CFBundleVersion").has_value());
    EXPECT_TRUE(bundle.infoValue("CFBundleVersion")->is<std::int64_t>());
    // An empty string is a value of its own, distinct from the missing key checked next.
    EXPECT_EQ(bundle.infoValue("Empty"), PlistValue(""));
    EXPECT_FALSE(bundle.infoValue("CFBundleName").has_value());
}

TEST_F(BundleTest, TheInformationFileIsReadOnce) {
    writeInfo(infoDocument("<key>CFBundleShortVersionString</key><string>1.0</string>"));
    const Bundle bundle(app());
    // This first lookup loads the file, so it has to come before the rewrite below; construction
    // alone reads nothing.
    ASSERT_EQ(bundle.infoValue("CFBundleShortVersionString"), PlistValue("1.0"));

    writeInfo(infoDocument("<key>CFBundleShortVersionString</key><string>9.9</string>"));

    EXPECT_EQ(bundle.infoValue("CFBundleShortVersionString"), PlistValue("1.0"));
}

TEST_F(BundleTest, AnUnusableInformationFileHoldsNoValues) {
    // The truncated document is cut at 150 characters, which falls inside the opening plist tag,
    // before any key. The array row is well-formed and fails only because its root is no
    // dictionary.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"no file", std::nullopt},
        {"not a property list", "CFBundleShortVersionString = 1.0"},
        {"root is an array",
         R"(<?xml version="1.0"?><plist version="1.0"><array><string>1.0</string></array></plist>)"},
        {"truncated", infoDocument("<key>CFBundleShortVersionString</key><string>1.0</string>").substr(0, 150)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Clears the previous row's file, so that a row without text really has none.
        std::filesystem::remove_all(app());
        if (text) writeInfo(*text);
        // Takes a new Bundle per row, as one that has loaded would keep its first result.
        EXPECT_FALSE(Bundle(app()).infoValue("CFBundleShortVersionString").has_value());
    }
}

TEST_F(BundleTest, TheMainBundleCanBePointedAtAnotherFolder) {
    writeInfo(infoDocument("<key>CFBundleShortVersionString</key><string>3.1</string>"));

    setMainBundleFolder(app());
    EXPECT_EQ(infoValue("CFBundleShortVersionString"), PlistValue("3.1"));

    // This folder is never created, so the lookup also shows that the values of the earlier bundle
    // do not carry over.
    setMainBundleFolder(root_.path() / "Missing.app");
    EXPECT_FALSE(infoValue("CFBundleShortVersionString").has_value());
}

}  // namespace
}  // namespace velora::bundle
