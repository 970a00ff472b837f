#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/bundle/Bundle.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

// Points the main bundle at an application folder whose Info.plist holds `entries`.
class BundleFixture {
public:
    explicit BundleFixture(const std::string& entries) {
        const auto contents = root_.path() / "Velora.app" / "Contents";
        std::filesystem::create_directories(contents);
        std::ofstream(contents / "Info.plist")
            << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)" << entries << "</dict></plist>";
        bundle::setMainBundleFolder(root_.path() / "Velora.app");
    }

private:
    testing::TempRoot root_;
};

TEST(ClientVersion, ATextValueIsTheVersionUnchanged) {
    const std::pair<const char*, const char*> cases[] = {
        {"<string>2.4.1</string>", "2.4.1"},
        {"<string> 2.4 beta </string>", " 2.4 beta "},
        {"<string></string>", ""},
    };
    for (const auto& [value, expected] : cases) {
        BundleFixture bundle(std::string("<key>CFBundleShortVersionString</key>") + value);
        EXPECT_EQ(ClientVersion::version(), expected);
        EXPECT_EQ(ClientVersion::display(), expected);
    }
}

// The fallback depends on the interface language, which is fixed once per process.
void expectDevelopmentModeText(const char* language, const std::string& expected) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* bundles[] = {
        "",                                                           // no version key
        "<key>CFBundleShortVersionString</key><integer>2</integer>",  // a number
        "<key>CFBundleShortVersionString</key><array/>",              // an array
    };
    for (const char* entries : bundles) {
        SCOPED_TRACE(entries);
        EXPECT_EXIT(
            {
                setenv("LANGUAGE", language, 1);
                // The folder goes before the exit, which runs no destructor of this scope.
                const bool shown = [&] {
                    BundleFixture bundle(entries);
                    return ClientVersion::version() == expected && ClientVersion::display() == expected;
                }();
                std::exit(shown ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(ClientVersion, WithoutATextValueTheDevelopmentModeTextIsShownInTheInterfaceLanguage) {
    expectDevelopmentModeText("zh_CN", "开发模式");
    expectDevelopmentModeText("en_US", "Development Mode");
}

}  // namespace
}  // namespace velora
