/*
 * Exercises the installation, removal and consistency check of the privileged helper inside a
 * temporary root directory. The fixture builds an application bundle there, and each test either
 * runs the real install script or swaps in one that records its arguments and ends with a chosen
 * status. Asynchronous calls are started on a manually driven executor and report into a shared
 * Outcome, which the test thread polls until it is done. The tests need root, and the status query
 * after an installation is expected to fail because no helper answers.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "VeloraClient/connection/ClientResources.h"
#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/connection/tests/TestApplication.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "VeloraShared/HelperConstants/SigningIdentity.h"
#include "platform/bundle/Bundle.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/Eventually.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::TestApplication;

// Passed both to the service settings and to the script, where it shows up as the last fixed
// argument "4242".
constexpr uid_t desktopUser = 4242;

// Gives the text a failed call is expected to leave in the service's message. value throws if a
// case has no description, so such a gap fails the test.
std::string serviceText(ServiceError::Case value) {
    return ServiceError(value).errorDescription().value();
}

// The outcome of one awaited call: nothing yet, success, or the error's case.
struct Outcome {
    // Tells a call that succeeded from one that is still running, since both have an empty error.
    bool done = false;
    std::optional<ServiceError::Case> error;
    // Text of an exception that is not a ServiceError. Tests print it next to a failed
    // expectation, because error alone would look like success.
    std::string other;
};

class PrivilegedServiceTest : public ::testing::Test {
public:
    void SetUp() override {
        // As root the script runs without a prompt.
        if (::geteuid() != 0) GTEST_SKIP() << "installs as root";
    }

    // Each call gives a service with state of its own, read when it is created. Tests therefore
    // change the files first and make the service afterwards, or call refresh.
    std::shared_ptr<PrivilegedService> makeService() {
        return std::make_shared<PrivilegedService>(executor, PrivilegedService::Settings{root.path(), desktopUser});
    }
    // Maps an absolute system path to its place below the temporary root, so tests can use the
    // same constants as the product code.
    fs::path installed(std::string_view absolute) const { return root.resolve(absolute); }

    // Installs with the real script, outside the client, as an earlier run of the application had.
    void installForRealBefore() {
        const auto result = velora::testing::runProcess(
            {"/bin/sh", application.contents() / "Resources/install-service.sh", "--root", root.path().string(),
             "install", application.path().string(), std::to_string(desktopUser)},
            {.timeout = 60s});
        // A fatal assertion returns only from this helper. The calling test goes on, but is marked
        // as failed.
        ASSERT_TRUE(result.succeeded()) << result.err;
    }

    // Runs the synchronous check and captures its error case. An exception of another type passes
    // through and fails the test.
    Outcome validate(PrivilegedService& service) {
        Outcome outcome;
        try {
            service.validateClientContext();
        } catch (const ServiceError& error) {
            outcome.error = error.value();
        }
        outcome.done = true;
        return outcome;
    }

    // Starts an awaitable call and records how it ends. The outcome is shared between the
    // coroutine and the test, so it stays valid whichever finishes first, and the callers capture
    // the service by value to keep it alive as well.
    template <class F>
    std::shared_ptr<Outcome> launch(F body) {
        auto outcome = std::make_shared<Outcome>();
        spawn(executor, [outcome, body]() -> Task<void> {
            try {
                co_await body();
            } catch (const ServiceError& error) {
                outcome->error = error.value();
            } catch (const std::exception& error) {
                outcome->other = error.what();
            }
            // Set after the handlers, so once done is true the error fields are final.
            outcome->done = true;
        });
        // Runs the call up to its first real wait. On return it may be suspended, as while the
        // script is held, or already finished.
        executor.runUntilIdle();
        return outcome;
    }
    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return testing::eventuallyOn(executor, done, limit);
    }
    // Void because ASSERT_TRUE can only return from a void function. After a timeout the test
    // continues with the outcome as it is.
    void finish(const std::shared_ptr<Outcome>& outcome) {
        ASSERT_TRUE(waitFor([&] { return outcome->done; }));
    }

    // Declared before application, which is built inside this directory; members are destroyed in
    // reverse order, so the directory outlives its user.
    velora::testing::TempRoot root;
    TestApplication application{root.path()};
    ManualExecutor executor;
};

TEST_F(PrivilegedServiceTest, ConsistencyCheckStepByStep) {
    installForRealBefore();
    const fs::path policy = installed(HelperConstants::manifest);
    // Read once before any case runs, so each edit starts from the policy as installed.
    const std::string policyText = [&] {
        std::ifstream in(policy);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::optional<ServiceError::Case> expected;
    };
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the check reads it.
    auto writePolicy = [&](const std::string& text) { std::ofstream(policy, std::ios::trunc) << text; };
    auto replace = [](const fs::path& target, const fs::path& source) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    };
    // Edits the original text, not the current file. The key has to occur in it, because replace
    // throws when find returned npos.
    auto replaceKey = [&](const std::string& from, const std::string& to) {
        std::string text = policyText;
        text.replace(text.find(from), from.size(), to);
        writePolicy(text);
    };
    const Case cases[] = {
        {"consistent", [] {}, std::nullopt},
        {"policy missing", [&] { fs::remove(policy); }, ServiceError::needsRepair},
        {"not a property list", [&] { writePolicy("not a plist"); }, ServiceError::needsRepair},
        {"array at the top", [&] { writePolicy("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"); },
         ServiceError::needsRepair},
        {"client requirement missing", [&] { replaceKey("ClientRequirement", "Other"); }, ServiceError::needsRepair},
        {"client requirement a number",
         [&] {
             // Swaps the string element that follows the key for an integer, so the policy stays
             // well formed and only the value's type is wrong.
             std::string text = policyText;
             auto at = text.find("<string>", text.find("ClientRequirement"));
             auto end = text.find("</string>", at);
             // The 9 is the length of "</string>". For "<string>ab</string>" at 0 the closing tag
             // starts at 10, so 19 characters are replaced, the whole element.
             text.replace(at, end + 9 - at, "<integer>7</integer>");
             writePolicy(text);
         },
         ServiceError::needsRepair},
        {"core requirement missing", [&] { replaceKey("CoreRequirement", "Other"); }, ServiceError::needsRepair},
        {"rebuilt application", [&] { replace(application.mainExecutable(), application.helperCopy()); },
         ServiceError::needsRepair},
        {"installed core replaced", [&] { replace(installed(HelperConstants::core), application.helperCopy()); },
         ServiceError::needsRepair},
        {"core in the application replaced", [&] { replace(application.core(), application.helperCopy()); },
         ServiceError::needsRepair},
        {"installed helper differs", [&] { replace(installed(HelperConstants::executable), application.core()); },
         ServiceError::needsRepair},
        {"helper copy unsigned", [&] { replace(application.helperCopy(), "/bin/true"); }, ServiceError::needsRepair},
        {"core missing from the application", [&] { fs::remove(application.core()); }, ServiceError::needsRepair},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        velora::testing::TempRoot scratch;
        // Each case starts from the same consistent state: the bundle and the helper directory are
        // saved here and put back after the check.
        fs::copy(application.path(), scratch.path() / "saved.app", fs::copy_options::recursive);
        fs::copy(installed(HelperConstants::directory), scratch.path() / "helper", fs::copy_options::recursive);
        c.arrange();
        auto service = makeService();
        EXPECT_EQ(validate(*service).error, c.expected);
        // The directories are removed before being copied back, because a plain recursive copy
        // reports an error for files that exist and would leave added ones in place.
        fs::remove_all(application.path());
        fs::copy(scratch.path() / "saved.app", application.path(), fs::copy_options::recursive);
        fs::remove_all(installed(HelperConstants::directory));
        fs::copy(scratch.path() / "helper", installed(HelperConstants::directory), fs::copy_options::recursive);
    }
    // A tampered file still carries its trailer: the check reads hashes, it does not re-hash.
    TestApplication::tamper(installed(HelperConstants::core));
    EXPECT_EQ(validate(*makeService()).error, std::nullopt);
}

TEST_F(PrivilegedServiceTest, OnlyAnApplicationBundleIsAccepted) {
    // No extension, an upper-case extension and ".app" in the middle: only a name that ends in
    // ".app" exactly is accepted.
    for (const char* name : {"Velora", "Velora.APP", "Velora.app.d"}) {
        SCOPED_TRACE(name);
        // The service is given no application path; building this object is what makes its bundle
        // the one the service looks at.
        TestApplication other(root.path(), name);
        auto service = makeService();
        ASSERT_FALSE(service->installed());
        EXPECT_EQ(validate(*service).error, ServiceError::needsApp);
    }
}

TEST_F(PrivilegedServiceTest, NotInstalledReadsNoPolicy) {
    fs::create_directories(installed(HelperConstants::directory));
    // This is no property list, which the check reports as needsRepair for an installed helper.
    // Success here means the check ended earlier, at the helper not being installed.
    std::ofstream(installed(HelperConstants::manifest)) << "stale";
    fs::permissions(installed(HelperConstants::manifest), fs::perms::none);
    auto service = makeService();
    EXPECT_FALSE(service->installed());
    EXPECT_EQ(validate(*service).error, std::nullopt);
}

TEST_F(PrivilegedServiceTest, ANewClientSeesAnInstalledHelperAtOnce) {
    installForRealBefore();
    EXPECT_TRUE(makeService()->installed());
}

// Files are added from the lowest priority to the highest and none is removed, so each step shows
// that the new file wins over all earlier ones: outer bundle, then the one in Contents/Resources,
// then the name with the architecture.
TEST(ClientResourcesCoreURL, SearchOrder) {
    velora::testing::TempRoot root;
    const fs::path app = root.path() / "Velora.app";
    const fs::path packaged = app / "Contents/Resources/VeloraClient_VeloraClient.bundle/Core";
    const fs::path unpackaged = app / "VeloraClient_VeloraClient.bundle/Core";
    auto touch = [](const fs::path& file) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    };
    EXPECT_EQ(ClientResources::coreURL(app), std::nullopt);
    touch(unpackaged / "sing-box");
    EXPECT_EQ(ClientResources::coreURL(app), unpackaged / "sing-box");
    touch(packaged / "sing-box");
    EXPECT_EQ(ClientResources::coreURL(app), packaged / "sing-box");
    touch(packaged / "sing-box-x86_64");
    EXPECT_EQ(ClientResources::coreURL(app), packaged / "sing-box-x86_64");
}

TEST_F(PrivilegedServiceTest, InstallationRunsTheScriptWithItsArgumentsIntact) {
    // Single and double quotes, a backslash, a command substitution and a newline: each would
    // alter the argument if the path went through a shell unquoted.
    TestApplication odd(root.path(), "It's \"q\" \\ $(x)\nline.app");
    odd.useRecordingScript(0);
    auto service = makeService();
    for (bool reenable : {false, true}) {
        // A script that ends at once may finish the whole install before the launch returns.
        bool wasWorking = false;
        // Latches the flag, since it may be back to false by the time launch returns. The
        // subscription is kept in a variable so that it stays active during the call.
        const auto seen = service->working.subscribe([&](bool now) { wasWorking = wasWorking || now; });
        auto outcome = launch([service, reenable] { return service->install(reenable); });
        finish(outcome);
        EXPECT_TRUE(wasWorking);
        // No helper answers after the script: the status error, with the start text kept.
        EXPECT_EQ(outcome->error, ServiceError::unavailable);
        EXPECT_EQ(service->message.get(), L10n::text("安装或更新 VPN 服务需要管理员授权…"));
        EXPECT_FALSE(service->working.get());
    }
    const std::vector<std::string> expected{"install", odd.path().string(), "4242"};
    auto withOption = expected;
    withOption.push_back("--reenable-disabled");
    // The recording is not cleared between the two rounds, so it holds both runs in loop order.
    // The option comes last, which the tests below use to recognise it.
    EXPECT_THAT(odd.runs(), ElementsAre(expected, withOption));
}

TEST_F(PrivilegedServiceTest, AFailingScriptIsAnInstallationError) {
    application.useRecordingScript(1);
    auto service = makeService();
    auto outcome = launch([service] { return service->install(); });
    finish(outcome);
    EXPECT_EQ(outcome->error, ServiceError::install);
    EXPECT_EQ(service->message.get(), serviceText(ServiceError::install));
    EXPECT_FALSE(service->working.get());

    // A marker that shows the difference between the two calls: a failed installation writes its
    // error text to the message, a failed removal leaves the message alone.
    service->message.set("before");
    outcome = launch([service] { return service->uninstall(); });
    finish(outcome);
    EXPECT_EQ(outcome->error, ServiceError::install);
    EXPECT_EQ(service->message.get(), "before");
    // Both calls reached the script, so the errors come from its exit status and not from an
    // earlier refusal.
    EXPECT_EQ(application.runs().size(), 2u);
}

TEST_F(PrivilegedServiceTest, RemovalNeedsNoApplicationExtensionAndIgnoresAnUnreachableHelper) {
    TestApplication plain(root.path(), "Velora");
    plain.useRecordingScript(0);
    auto service = makeService();
    auto outcome = launch([service] { return service->install(); });
    finish(outcome);
    EXPECT_EQ(outcome->error, ServiceError::needsApp);
    // The refusal comes before the script is started, not after.
    EXPECT_TRUE(plain.runs().empty());

    installForRealBefore();
    // The service was created before the installation and still holds the old state, so it has to
    // read the files again.
    service->refresh();
    ASSERT_TRUE(service->installed());
    outcome = launch([service] { return service->uninstall(); });
    finish(outcome);
    EXPECT_EQ(outcome->error, std::nullopt) << outcome->other;
    // The removal used the script of the bundle without the extension. That script only records,
    // so the helper's files are still there and nothing answers for it.
    EXPECT_THAT(plain.runs(), ElementsAre(std::vector<std::string>{"uninstall"}));
    EXPECT_EQ(service->message.get(), L10n::text("VPN 服务已卸载。"));
}

// A second installation awaits the running one and takes its outcome, unless it asks for the
// re-enabling the running one lacks: then it runs its own afterwards.
TEST_F(PrivilegedServiceTest, ASecondInstallationAwaitsTheFirstOne) {
    struct Case {
        int status;
        bool firstReenables, secondReenables;
        // One entry for each expected script run, telling whether it carried the re-enabling
        // option; its length is the number of runs.
        std::vector<bool> runsReenabling;
    };
    // Only the last case expects two runs: the first installation does not re-enable and the
    // second asks for it. In the third case the running one already does more than the second
    // needs, so one run is enough.
    const Case cases[] = {
        {0, false, false, {false}}, {1, false, false, {false}},      {0, true, false, {true}},
        {0, true, true, {true}},    {0, false, true, {false, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.firstReenables << " " << c.secondReenables);
        application.useRecordingScript(c.status);
        // The record lies in the root directory and would otherwise carry over from the previous
        // case.
        fs::remove(root.path() / "runs");
        // While this file exists the script does not finish, which keeps the first installation
        // running until the test removes it.
        std::ofstream(application.hold()) << "";
        auto service = makeService();
        auto first = launch([service, c] { return service->install(c.firstReenables); });
        // The recorded run proves that the first script has started, so the second call is certain
        // to meet an installation in progress.
        ASSERT_TRUE(waitFor([&] { return application.runs().size() == 1; }));
        auto second = launch([service, c] { return service->install(c.secondReenables); });
        EXPECT_FALSE(second->done);
        fs::remove(application.hold());
        finish(first);
        finish(second);
        std::vector<bool> reenabling;
        for (const auto& run : application.runs()) reenabling.push_back(run.back() == "--reenable-disabled");
        EXPECT_EQ(reenabling, c.runsReenabling);
        EXPECT_EQ(first->error, second->error);
        // Both callers get the same error, whether they shared a run or not: install when the
        // script failed, unavailable when it succeeded but no helper answered.
        EXPECT_EQ(second->error, c.status == 0 ? ServiceError::unavailable : ServiceError::install);
    }
}

TEST_F(PrivilegedServiceTest, AnInstallationDuringARemovalRunsAfterIt) {
    application.useRecordingScript(0);
    std::ofstream(application.hold()) << "";
    auto service = makeService();
    auto removal = launch([service] { return service->uninstall(); });
    ASSERT_TRUE(waitFor([&] { return application.runs().size() == 1; }));
    // Requested while the removal is held. It cannot share that run's result, so a second script
    // run is expected.
    auto installation = launch([service] { return service->install(true); });
    fs::remove(application.hold());
    finish(removal);
    finish(installation);
    // Fatal, because the lines below index both runs.
    ASSERT_EQ(application.runs().size(), 2u);
    EXPECT_EQ(application.runs()[0], std::vector<std::string>{"uninstall"});
    EXPECT_EQ(application.runs()[1].at(0), "install");
}

// Each case spoils one property of an otherwise acceptable bundle: ownership, mode, file type or
// contents. All of them have to end as an installation error with no script run recorded.
TEST_F(PrivilegedServiceTest, AnUntrustworthyBundleIsRefusedBeforeAnythingRuns) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"group-writable script", [&] { fs::permissions(application.script(), fs::perms(0775)); }},
        {"script of another user", [&] { ASSERT_EQ(::chown(application.script().c_str(), 4343, 0), 0); }},
        {"script a link",
         [&] {
             // The script is moved and linked, which leaves its owner, mode and contents as they
             // were, so the link itself has to be the reason for the refusal.
             fs::rename(application.script(), root.path() / "elsewhere.sh");
             fs::create_symlink(root.path() / "elsewhere.sh", application.script());
         }},
        {"group-writable contents", [&] { fs::permissions(application.contents(), fs::perms(0775)); }},
        {"tampered helper copy", [&] { TestApplication::tamper(application.helperCopy()); }},
        {"tampered core", [&] { TestApplication::tamper(application.core()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rebuilds the bundle at the same path, since the previous case damaged it. The cases go
        // on using the fixture's application for its paths, which are the same as those of the new
        // object.
        fs::remove_all(application.path());
        TestApplication fresh(root.path());
        fresh.useRecordingScript(0);
        fs::remove(root.path() / "runs");
        c.arrange();
        auto service = makeService();
        auto outcome = launch([service] { return service->install(); });
        finish(outcome);
        EXPECT_EQ(outcome->error, ServiceError::install);
        EXPECT_EQ(service->message.get(), serviceText(ServiceError::install));
        EXPECT_TRUE(application.runs().empty());
    }
}

// Closes the loop between script and check: what the script writes has to satisfy
// validateClientContext.
TEST_F(PrivilegedServiceTest, TheRealScriptInstallsWhatTheCheckExpects) {
    application.useRealScript();
    auto service = makeService();
    ASSERT_FALSE(service->installed());
    auto outcome = launch([service] { return service->install(); });
    finish(outcome);
    // The daemon is not started in a test root, so the status query after the script fails.
    EXPECT_EQ(outcome->error, ServiceError::unavailable);
    // The installed state is updated although the call ended with an error, because the files are
    // in place once the script has succeeded.
    EXPECT_TRUE(service->installed());
    EXPECT_EQ(validate(*service).error, std::nullopt);

    outcome = launch([service] { return service->uninstall(); });
    finish(outcome);
    EXPECT_EQ(outcome->error, std::nullopt) << outcome->other;
    EXPECT_FALSE(service->installed());
    EXPECT_FALSE(fs::exists(installed(HelperConstants::executable)));
}

}  // namespace
}  // namespace velora
