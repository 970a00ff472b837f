// The built-in copies are computed once per process, so every case runs in a child of its own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "VeloraClient/configuration-documents/ClientResources.h"
#include "VeloraClient/configuration-documents/DomainConfiguration.h"
#include "VeloraClient/configuration-documents/RoutingRules.h"
#include "platform/bundle/Bundle.h"
#include "platform/files/Files.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;

// The checked-in documents are taken from below this folder, whose path the build must define as a
// macro.
const fs::path resources = VELORA_RESOURCES_FOLDER;

// An application folder with the resource bundle under Contents/Resources, or directly inside.
struct Application {
    // Declared before folder, because folder is initialised from root.path() and members are
    // initialised in declaration order.
    testing::TempRoot root;
    fs::path folder = root.path() / "Tesmora.app";

    // Only composes the path. Neither place exists until put, copy or a test creates it, so a
    // fresh Application stands for an installation without a bundle.
    fs::path bundle(bool inResources) const {
        return (inResources ? folder / "Contents/Resources" : folder) / ClientResources::bundleName;
    }
    // The stream is a temporary, so it is closed and its text flushed by the end of the statement,
    // before a lookup can read the file.
    void put(bool inResources, const fs::path& relative, const std::string& text) const {
        const fs::path file = bundle(inResources) / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    // copy_file without options throws when the target already exists, so a given file can be
    // copied to one place only once.
    void copy(bool inResources, const fs::path& relative) const {
        fs::create_directories((bundle(inResources) / relative).parent_path());
        fs::copy_file(resources / relative, bundle(inResources) / relative);
    }
};

std::string firstLoginName() {
    return DomainConfiguration::bootstrap().loginDomains().front().name;
}

TEST(ClientResources, BootstrapFallsBackToTheBuiltInDocumentSilently) {
    // Decoded directly instead of through bootstrap(), so the parent does not compute the
    // per-process copy that a forked child would inherit.
    const auto builtIn = DomainConfiguration::decode(toBytes(DomainConfiguration::builtInDocument()));
    const struct {
        const char* name;
        std::function<void(const Application&)> prepare;
    } cases[] = {
        {"no resource bundle", [](const Application& app) { fs::create_directories(app.folder / "Contents"); }},
        {"bundle without the file", [](const Application& app) { fs::create_directories(app.bundle(true)); }},
        {"invalid file", [](const Application& app) { app.put(true, "DomainConfiguration/s.json", "{oU: []}"); }},
        {"a FIFO in the file's place",
         [](const Application& app) {
             // Opening a FIFO for reading blocks while it has no writer, so code that simply
             // opened this path would hang the child instead of reaching exit.
             fs::create_directories(app.bundle(true) / "DomainConfiguration");
             ::mkfifo((app.bundle(true) / "DomainConfiguration/s.json").c_str(), 0600);
         }},
    };
    for (const auto& c : cases) {
        Application app;
        c.prepare(app);
        // The comparison happens in the child and comes back as the exit code: 0 for equal, 1 for
        // different. The empty pattern accepts whatever the child writes to stderr.
        EXPECT_EXIT(
            {
                bundle::setMainBundleFolder(app.folder);
                std::exit(DomainConfiguration::bootstrap() == builtIn ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
}

TEST(ClientResources, BootstrapReadsTheCopyInEitherPlaceOnceForTheProcess) {
    for (const bool inResources : {true, false}) {
        Application app;
        app.put(
            inResources, "DomainConfiguration/s.json",
            R"({oU: [{name: "mine", url: "https://mine.example"}], sU: "https://s.example", jU: "https://j.example"})");
        // The bundle is deleted between two reads in the same child. The second read can still
        // give "mine" only if the first result was kept in memory.
        EXPECT_EXIT(
            {
                bundle::setMainBundleFolder(app.folder);
                const bool first = firstLoginName() == "mine";
                fs::remove_all(app.bundle(inResources));
                std::exit(first && firstLoginName() == "mine" ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// This case changes the main bundle folder of the test process itself. That works for the URL
// lookups because they look at the disk again at each call, as the changing answers below show.
TEST(ClientResources, LookupPrefersTheResourcesFolderAndRunsAtEveryCall) {
    Application app;
    bundle::setMainBundleFolder(app.folder);
    EXPECT_FALSE(ClientResources::routingRulesURL());
    app.put(false, "RoutingRules/routing-rules.json", "{}");
    EXPECT_EQ(ClientResources::routingRulesURL(), app.bundle(false) / "RoutingRules/routing-rules.json");
    app.put(true, "RoutingRules/routing-rules.json", "{}");
    EXPECT_EQ(ClientResources::routingRulesURL(), app.bundle(true) / "RoutingRules/routing-rules.json");
    // A bundle in Resources without the file: the application folder's copy is found.
    fs::remove(app.bundle(true) / "RoutingRules/routing-rules.json");
    EXPECT_EQ(ClientResources::routingRulesURL(), app.bundle(false) / "RoutingRules/routing-rules.json");
    // Only the rules file was ever put in place, so finding a bundle is not enough: each document
    // is looked up by its own file.
    EXPECT_FALSE(ClientResources::domainConfigurationURL());
}

// A missing result is kept as firmly as a found one. The valid file copied in after the first call
// must not be picked up by the second.
TEST(ClientResources, BundledRulesAreAbsentForTheProcessWithoutAUsableCopy) {
    Application app;
    EXPECT_EXIT(
        {
            bundle::setMainBundleFolder(app.folder);
            const bool absent = !RoutingRules::bundled();
            app.copy(true, "RoutingRules/routing-rules.json");
            std::exit(absent && !RoutingRules::bundled() ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ClientResources, TheCheckedInCopiesDecode) {
    Application app;
    app.copy(true, "RoutingRules/routing-rules.json");
    app.copy(true, "DomainConfiguration/s.json");
    EXPECT_EXIT(
        {
            bundle::setMainBundleFolder(app.folder);
            std::exit(RoutingRules::bundled() && firstLoginName() == "s1" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    // Decoding directly matters because bootstrap() falls back without an error when the file is
    // invalid. Here a broken document throws and fails the test. The read is bounded at 1 << 20,
    // or 1,048,576 bytes.
    EXPECT_NO_THROW(DomainConfiguration::decode(files::readAll(resources / "DomainConfiguration/s.json", 1 << 20)));
}

}  // namespace
}  // namespace velora
