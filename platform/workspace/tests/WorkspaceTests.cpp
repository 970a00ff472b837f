/*
 * Checks which addresses count as browsable, then runs the system workspace against small shell
 * scripts in place of the real programs. A script writes its arguments to a file, and the test
 * polls for that file because launches are not waited for. The file's text shows exactly how the
 * arguments were split.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/workspace/Workspace.h"
#include "testsupport/TempRoot.h"

namespace velora::workspace {
namespace {

using namespace std::chrono_literals;

// A stand-in program that writes its arguments, one per line, to a file beside it.
std::filesystem::path writeRecorder(const std::filesystem::path& path, const std::filesystem::path& out) {
    // Streaming a path puts it in double quotes, so the shell takes a name with spaces as one
    // word. The list is written to a .tmp file and then renamed, so waitForFile cannot read it
    // half written.
    std::ofstream(path) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << out << ".tmp\nmv " << out
                        << ".tmp " << out << "\n";
    chmod(path.c_str(), 0700);
    return path;
}

// A file that never appears gives an empty string after 10 s, so the caller's comparison fails
// instead of hanging.
std::string waitForFile(const std::filesystem::path& path) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Workspace, OnlyHttpAndHttpsAddressesWithAHostAreBrowsable) {
    struct Case {
        const char* url;
        bool browsable;
    } cases[] = {
        {"https://example.com/a?b#c", true},
        {"http://h.example", true},
        {"HTTPS://Example.COM", true},
        {"HtTp://h:8080/", true},
        {"https://", false},
        {"https:///path", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://h.example/", false},
        {"--help", false},
        {"", false},
        {"mailto:a@b.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isBrowsable(c.url), c.browsable) << c.url;
}

TEST(SystemWorkspace, HandsTheAddressToXdgOpenAsOneArgumentAndRefusesOthers) {
    velora::testing::TempRoot root;
    auto out = root.path() / "args";
    SystemWorkspace workspace(writeRecorder(root.path() / "xdg-open", out));
    EXPECT_FALSE(workspace.openURL("file:///etc/passwd"));
    EXPECT_FALSE(workspace.openURL("-h https://x"));
    // A shell would expand $(id) and split at & and ;. Getting the text back unchanged on one line
    // shows that no shell interpreted it.
    std::string url = "https://shop.example/a?x=$(id)&y=;rm%20-rf";
    ASSERT_TRUE(workspace.openURL(url));
    EXPECT_EQ(waitForFile(out), url + "\n");
    // The address is browsable here, so the false result comes from the failed launch.
    EXPECT_FALSE(SystemWorkspace(root.path() / "missing").openURL("https://example.com"));
}

TEST(SystemWorkspace, OpensTheBundlesExecutableWithItsArguments) {
    velora::testing::TempRoot root;
    auto app = root.path() / "Some App.app";
    std::filesystem::create_directories(app / "Contents" / "MacOS");
    std::ofstream(app / "Contents" / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleExecutable</key><string>Runner</string></dict></plist>";
    auto out = root.path() / "args";
    writeRecorder(app / "Contents" / "MacOS" / "Runner", out);
    SystemWorkspace workspace;
    // "b c" must stay on one line of the output, which proves the space did not split it.
    ASSERT_TRUE(workspace.openApplication(app, {.arguments = {"--a", "b c"}}));
    EXPECT_EQ(waitForFile(out), "--a\nb c\n");

    // Opening the stream truncates the old property list, and openApplication builds a new Bundle
    // on every call.
    std::ofstream(app / "Contents" / "Info.plist")
        << R"(<?xml version="1.0" encoding="UTF-8"?><plist version="1.0"><dict>)"
        << "<key>CFBundleExecutable</key><string>../../Runner</string></dict></plist>";
    EXPECT_FALSE(workspace.openApplication(app, {})) << "the executable name is one path component";
    EXPECT_FALSE(workspace.openApplication(root.path() / "none.app", {}));
}

}  // namespace
}  // namespace velora::workspace
