/*
 * Tests the login back-end against a fake login item system that records its calls and plays back
 * prepared statuses, job lists and errors. The two static decisions are checked first with plain
 * tables. The remaining tests go through `BackendFixture`, which writes a real bundle into a
 * temporary folder and runs each change on the headless application's executor. Both mechanisms
 * are covered by flipping `modern`, with the exact order of calls compared for the newer one and
 * the number and spacing of reads for the older one. Waits run on virtual time, so the polling
 * limits are checked to the millisecond.
 */
#include <gtest/gtest.h>

#include "VeloraClient/windows/LaunchAtLoginError.h"
#include "VeloraClient/windows/SystemLaunchAtLoginBackend.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/ui/testing/UiDriver.h"
#include "runtime/CancellationError.h"
#include "testsupport/AwaitTask.h"
#include "testsupport/TempRoot.h"

namespace velora {
namespace {

using namespace std::chrono_literals;
using testing::FakeLoginItemSystem;
using State = LaunchAtLoginState;

TEST(LaunchAtLoginBackend, LauncherCountsOnlyWhenLabelledOnDemandAndNotDisabled) {
    const std::string id = "com.tesmora.mac.loginlauncher";
    struct Case {
        std::vector<plist::PlistDict> jobs;
        bool enabled;
    };
    // OnDemand has to be present and a Boolean, so a missing key or an integer 1 gives false.
    // Disabled counts only as a Boolean, so an integer 1 there leaves the job active. In the last
    // case the active entry decides although a disabled one with the same label follows.
    for (const Case& c : std::initializer_list<Case>{
             {{{{"Label", id}, {"Disabled", false}}}, false},
             {{{{"Label", id}, {"OnDemand", true}}}, true},
             {{{{"Label", id}, {"OnDemand", true}, {"Disabled", true}}}, false},
             {{{{"Label", id}, {"OnDemand", 1}}}, false},
             {{{{"Label", id}, {"OnDemand", true}, {"Disabled", 1}}}, true},
             {{{{"Label", 7}, {"OnDemand", true}}}, false},
             {{{{"Label", "com.example.other"}, {"OnDemand", true}}}, false},
             {{}, false},
             {{{{"Label", id}, {"OnDemand", true}}, {{"Label", id}, {"OnDemand", true}, {"Disabled", true}}}, true},
         }) {
        EXPECT_EQ(SystemLaunchAtLoginBackend::legacyEnabled(c.jobs), c.enabled);
    }
}

TEST(LaunchAtLoginBackend, ModernStateAsksForTheLauncherOnlyWhenNotRegisteredOrNotFound) {
    struct Case {
        int status;
        bool launcher;
        State state;
        int asked;
    };
    // Statuses 0 and 3 are the not-registered and not-found pair, the two where the launcher
    // decides. For 1 and 2 the status is the answer, and unknown values such as 4 and -1 give
    // unavailable even with an active launcher.
    for (const Case& c : std::initializer_list<Case>{
             {0, true, State::enabled, 1},
             {0, false, State::disabled, 1},
             {3, true, State::enabled, 1},
             {3, false, State::disabled, 1},
             {1, false, State::enabled, 0},
             {2, true, State::requiresApproval, 0},
             {4, true, State::unavailable, 0},
             {-1, true, State::unavailable, 0},
         }) {
        // Counts the questions: in the application each one costs a read of the job list.
        int asked = 0;
        auto legacy = [&] {
            ++asked;
            return c.launcher;
        };
        EXPECT_EQ(SystemLaunchAtLoginBackend::modernState(c.status, legacy), c.state) << c.status;
        EXPECT_EQ(asked, c.asked) << c.status;
    }
}

// `bundle` is built from `root`, so `root` has to be declared before it. The fake is shared by the
// back-ends made here, so its statuses and recorded calls carry over from one change to the next
// within a test.
struct BackendFixture {
    ui::testing::HeadlessApplication app;
    testing::TempRoot root;
    std::filesystem::path bundle = root.path() / "Apps/Tesmora.app";
    std::shared_ptr<FakeLoginItemSystem> system = std::make_shared<FakeLoginItemSystem>();
    bool modern = true;
    std::optional<bool> readOnly = false;

    BackendFixture() { testing::writeBundle(bundle, "com.tesmora.mac", "com.tesmora.mac.loginlauncher"); }

    // The folder is copied now, but `readOnly` and `modern` are read through `this` at each call.
    // A back-end made here must therefore not outlive the fixture, and a new `bundle` reaches only
    // back-ends made afterwards.
    SystemLaunchAtLoginBackend backend() {
        return SystemLaunchAtLoginBackend({
            .system = system,
            .bundleFolder = bundle,
            .volumeIsReadOnly = [this](const std::filesystem::path&) { return readOnly; },
            .usesMainAppService = [this] { return modern; },
        });
    }

    // The error the change ended with, or none.
    std::optional<std::string> change(bool enabled) {
        // Kept in a local so that the back-end lives until the awaited change has ended.
        auto b = backend();
        try {
            testing::awaitTask(app.executor(), b.setEnabled(enabled));
            return std::nullopt;
        } catch (const LaunchAtLoginError& error) {
            // The back-end's own errors come back bare; others get the prefix "system: ", so a
            // test can tell which side failed.
            return std::string(error.what());
        } catch (const std::exception& error) {
            return "system: " + std::string(error.what());
        }
    }
};

std::string errorOf(LaunchAtLoginError::Case value) {
    return LaunchAtLoginError(value).what();
}

TEST(LaunchAtLoginBackend, ModernChangesCallTheSystemOnlyWhenNeededAndRetireTheLauncher) {
    struct Case {
        bool enabled;
        int status;
        bool launcherActive;
        std::vector<std::string> calls;
    };
    const std::string retire = "set com.tesmora.mac.loginlauncher off";
    // Registration is skipped only at status 1, so status 2, waiting for approval, registers
    // again. Switching off skips 0 and 3 and unregisters from 1 and 2. The job list is read in
    // every case, after the main-app step, and the launcher is switched off only if that read
    // shows it active.
    for (const Case& c : std::initializer_list<Case>{
             {true, 1, false, {"status", "jobs"}},
             {true, 2, false, {"status", "register", "jobs"}},
             {true, 0, true, {"status", "register", "jobs", retire}},
             {false, 0, true, {"status", "jobs", retire}},
             {false, 3, false, {"status", "jobs"}},
             {false, 1, false, {"status", "unregister", "jobs"}},
             {false, 2, true, {"status", "unregister", "jobs", retire}},
         }) {
        BackendFixture fixture;
        fixture.system->status = c.status;
        fixture.system->jobLists = {FakeLoginItemSystem::launcherActive(c.launcherActive)};
        EXPECT_EQ(fixture.change(c.enabled), std::nullopt);
        EXPECT_EQ(fixture.system->calls, c.calls) << c.enabled << " from " << c.status;
    }
}

TEST(LaunchAtLoginBackend, ModernFailuresKeepTheSystemsErrorAndWhatWasAlreadyChanged) {
    {
        BackendFixture fixture;
        // The error has to arrive with its own text, not turned into `updateFailed`.
        fixture.system->registerError = std::make_exception_ptr(std::runtime_error("refused"));
        EXPECT_EQ(fixture.change(true), "system: refused");
    }
    {
        BackendFixture fixture;
        fixture.system->status = 1;
        fixture.system->unregisterError = std::make_exception_ptr(std::runtime_error("busy"));
        // Here the error comes through the completion callback rather than from the call itself.
        EXPECT_EQ(fixture.change(false), "system: busy");
    }
    {
        // The registration stays although retiring the launcher then fails.
        BackendFixture fixture;
        fixture.system->jobLists = {FakeLoginItemSystem::launcherActive(true)};
        fixture.system->setSucceeds = false;
        EXPECT_EQ(fixture.change(true), errorOf(LaunchAtLoginError::updateFailed));
        // Status 1 shows that the registration is not rolled back.
        EXPECT_EQ(fixture.system->status, 1);
    }
    {
        // An unreadable job list is no failure on this generation.
        BackendFixture fixture;
        fixture.system->jobLists = {std::nullopt};
        EXPECT_EQ(fixture.change(true), std::nullopt);
        // Status 1 answers without the job list. At status 3 the list is needed, and being
        // unreadable it counts as no launcher, hence disabled below.
        EXPECT_EQ(fixture.backend().readStatus(), State::enabled);
        fixture.system->status = 3;
        EXPECT_EQ(fixture.backend().readStatus(), State::disabled);
    }
}

TEST(LaunchAtLoginBackend, UnregisterCompletionFromAnotherThreadResumesOnce) {
    BackendFixture fixture;
    fixture.system->status = 1;
    fixture.system->completeOnAnotherThread = true;
    EXPECT_EQ(fixture.change(false), std::nullopt);
    fixture.system->unregisterError = std::make_exception_ptr(std::runtime_error("late"));
    // Set again so that the second change still has a registration to remove and reaches the
    // unregister call.
    fixture.system->status = 1;
    EXPECT_EQ(fixture.change(false), "system: late");
}

TEST(LaunchAtLoginBackend, OlderSystemsSwitchTheLauncherAndWaitForTheJobList) {
    {
        BackendFixture fixture;
        fixture.modern = false;
        fixture.system->jobLists = {FakeLoginItemSystem::launcherActive(false)};
        EXPECT_EQ(fixture.backend().readStatus(), State::disabled);
        fixture.system->jobLists = {std::nullopt};
        // On the older mechanism the job list is the only source, so a failed read is reported
        // instead of being taken as off.
        EXPECT_THROW(fixture.backend().readStatus(), LaunchAtLoginError);
    }
    {
        BackendFixture fixture;
        fixture.modern = false;
        fixture.system->setSucceeds = false;
        EXPECT_EQ(fixture.change(false), errorOf(LaunchAtLoginError::updateFailed));
    }
    // Two ways for the launcher to be absent: no bundle at its place, or one with a different
    // identifier.
    for (std::optional<std::string> identifier : {std::optional<std::string>(), std::optional<std::string>("x.y")}) {
        BackendFixture fixture;
        fixture.modern = false;
        std::filesystem::remove_all(fixture.bundle / "Contents/Library");
        if (identifier) testing::writeBundle(fixture.bundle, "com.tesmora.mac", identifier);
        EXPECT_EQ(fixture.change(true), errorOf(LaunchAtLoginError::missingLauncher));
        // Switching off does not look for the launcher.
        EXPECT_EQ(fixture.change(false), std::nullopt);
    }
}

// Runs a change on virtual time; returns its outcome and the virtual time it took.
struct TimedChange {
    // Set last, after success and failure alike; `error` stays null on success.
    bool done = false;
    std::exception_ptr error;
};

TEST(LaunchAtLoginBackend, OlderSystemsReadFiveTimesAtMostWithFourSleeps) {
    struct Case {
        std::size_t seenOnRead;  // 0: never
        bool succeeds;
        std::chrono::milliseconds lasts;
        int reads;
    };
    // A change visible on read n takes n - 1 pauses of 100 ms: none for the first read, 200 ms for
    // the third. When it never shows, five reads and four pauses give 400 ms and then an error.
    for (const Case& c : std::initializer_list<Case>{{1, true, 0ms, 1}, {3, true, 200ms, 3}, {0, false, 400ms, 5}}) {
        BackendFixture fixture;
        fixture.modern = false;
        fixture.system->jobLists.clear();
        // One list for each possible read, showing the launcher active from read `seenOnRead`
        // onwards.
        for (std::size_t read = 1; read <= 5; ++read) {
            fixture.system->jobLists.push_back(
                FakeLoginItemSystem::launcherActive(c.seenOnRead != 0 && read >= c.seenOnRead));
        }
        // A read that fails never matches.
        fixture.system->jobLists.front() = c.seenOnRead == 1 ? fixture.system->jobLists.front() : std::nullopt;
        auto backend = std::make_shared<SystemLaunchAtLoginBackend>(fixture.backend());
        auto outcome = std::make_shared<TimedChange>();
        spawn(fixture.app.executor(), [backend, outcome]() -> Task<void> {
            try {
                co_await backend->setEnabled(true);
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->done = true;
        });
        // Runs the change up to its first pause before the start time is taken, so the measured
        // time consists of the pauses alone.
        fixture.app.executor().runUntilIdle();
        auto started = fixture.app.executor().uptime();
        while (!outcome->done) fixture.app.executor().advance(10ms);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(fixture.app.executor().uptime() - started),
                  c.lasts);
        EXPECT_EQ(outcome->error == nullptr, c.succeeds);
        // The total alone would not reveal an additional read without a pause, so the reads are
        // counted as well.
        EXPECT_EQ(std::count(fixture.system->calls.begin(), fixture.system->calls.end(), "jobs"), c.reads);
    }
}

TEST(LaunchAtLoginBackend, CancellationDuringTheWaitEndsTheChange) {
    BackendFixture fixture;
    fixture.modern = false;
    // The launcher never shows as active, so the change keeps polling until it is cancelled.
    fixture.system->jobLists = {FakeLoginItemSystem::launcherActive(false)};
    auto backend = std::make_shared<SystemLaunchAtLoginBackend>(fixture.backend());
    auto outcome = std::make_shared<TimedChange>();
    TaskHandle handle = spawn(fixture.app.executor(), [backend, outcome]() -> Task<void> {
        try {
            co_await backend->setEnabled(true);
        } catch (...) {
            outcome->error = std::current_exception();
        }
        outcome->done = true;
    });
    fixture.app.executor().runUntilIdle();
    // At 150 ms the change is inside its second pause, which would last until 200 ms.
    fixture.app.executor().advance(150ms);
    handle.cancel();
    // Ten milliseconds are enough: the pause has to end on cancellation, not when its time is up.
    // The error must be the cancellation itself and not `updateFailed`.
    fixture.app.executor().advance(10ms);
    ASSERT_TRUE(outcome->done);
    EXPECT_THROW(std::rethrow_exception(outcome->error), CancellationError);
}

TEST(LaunchAtLoginBackend, InstallationTestGuardsReadingAndSwitchingOn) {
    struct Case {
        std::string folder;
        std::optional<std::string> identifier;
        std::optional<bool> readOnly;
        bool reads;
        bool switchesOn;
    };
    for (bool modern : {true, false}) {
        // A wrong extension, even just in upper case, or a wrong or missing identifier blocks
        // reading and switching on alike. A read-only volume, or one whose state is unknown,
        // blocks only switching on.
        for (const Case& c : std::initializer_list<Case>{
                 {"Tesmora.app", "com.tesmora.mac", false, true, true},
                 {"Tesmora.APP", "com.tesmora.mac", false, false, false},
                 {"Tesmora", "com.tesmora.mac", false, false, false},
                 {"Tesmora.app", "com.example.other", false, false, false},
                 {"Tesmora.app", std::nullopt, false, false, false},
                 {"Tesmora.app", "com.tesmora.mac", true, true, false},
                 {"Tesmora.app", "com.tesmora.mac", std::nullopt, true, false},
             }) {
            BackendFixture fixture;
            fixture.modern = modern;
            // Set before any back-end is made, since each takes its folder from here.
            fixture.bundle = fixture.root.path() / c.folder;
            testing::writeBundle(fixture.bundle, c.identifier, "com.tesmora.mac.loginlauncher");
            fixture.readOnly = c.readOnly;
            // Already active, so switching on with the older mechanism matches on its first read.
            fixture.system->jobLists = {FakeLoginItemSystem::launcherActive(true)};
            bool reads = true;
            try {
                fixture.backend().readStatus();
            } catch (const LaunchAtLoginError& error) {
                reads = false;
                // Reading may fail for this one reason only; any other case means that the
                // installation test was not what stopped it.
                EXPECT_EQ(error.value(), LaunchAtLoginError::installFirst);
            }
            EXPECT_EQ(reads, c.reads) << c.folder;
            auto on = fixture.change(true);
            EXPECT_EQ(!on.has_value(), c.switchesOn) << c.folder << " " << on.value_or("");
            if (on) {
                EXPECT_EQ(*on, errorOf(LaunchAtLoginError::installFirst));
            }
            // Switching off runs no installation test.
            fixture.system->jobLists = {FakeLoginItemSystem::launcherActive(false)};
            // Has to succeed even for folders that failed both checks above. The inactive list
            // lets the older mechanism see its wanted value at once.
            EXPECT_EQ(fixture.change(false), std::nullopt) << c.folder;
        }
    }
}

}  // namespace
}  // namespace velora
