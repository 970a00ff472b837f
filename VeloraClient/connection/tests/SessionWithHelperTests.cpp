// The session controller and the helper client against the real helper daemon, installed by the
// real script in a temporary root, with the stand-in core.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/connection/tests/StandInSession.h"
#include "VeloraClient/connection/tests/TestApplication.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "platform/codesign/CodeDirectoryTrailer.h"
#include "platform/codesign/Signer.h"
#include "platform/crypto/Uuid.h"
#include "platform/files/Files.h"
#include "platform/netconfig/RouteTable.h"
#include "runtime/ManualExecutor.h"
#include "runtime/TaskHandle.h"
#include "runtime/WorkerPool.h"
#include "testsupport/Eventually.h"
#include "testsupport/ForkedChild.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"

namespace velora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = VPNController::State;
using testing::HelperInstallation;
using testing::Transport;

// Takes whole sessions through connecting, switching, stopping and failing, and judges them by
// what the system shows afterwards: desktop proxy settings, the resolver's route, and the helper's
// status. SetUp installs and starts the daemon inside the lab's network namespace and then drops
// the effective user to the desktop user, so looks at root's files have to pass through asRoot().
// Requests are coroutines on a manually driven executor: run() waits for one to end, while call()
// leaves it under way so that a test can interfere. Some limits run on the executor's virtual
// clock and others on real time, which is why several waits move both.
const VeloraNode node{.id = 0, .name = "Tokyo 1", .protocolName = "vless", .uri = "vless://a@example.com:443"};
const VeloraNode otherNode{.id = 1, .name = "Osaka 2", .protocolName = "ss", .uri = "ss://b@example.net:8388"};
// The machine's resolver on its local network: routed through the tunnel while the helper sends
// names there.
const char* const localResolver = "10.77.0.1";

// Every thread of the process is stopped by a signal.
bool allThreadsStopped(pid_t pid) {
    std::error_code error;
    // For a process that is gone the listing sets the error and the loop has no rounds, so the
    // final return answers false and not "all stopped".
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "stat");
        const std::string line(std::istreambuf_iterator<char>(stat), {});
        // The state letter follows the program name, which stands in parentheses and may hold a
        // ")" itself, so the last one counts. In "12 (a) b) T 1" the search finds the second ")",
        // and two characters on is the T of a stopped thread.
        const auto end = line.rfind(')');
        if (end == std::string::npos || end + 2 >= line.size() || line[end + 2] != 'T') return false;
    }
    return !error;
}

// Holds the helper daemon stopped while it lives: calls reach it and get no reply.
class StoppedDaemon {
public:
    explicit StoppedDaemon(HelperInstallation& installation) : installation_(installation) {
        signal(SIGSTOP);
        // The signal takes hold of each thread on its own time; a reply must not slip out meanwhile.
        EXPECT_TRUE(testing::eventually([&] { return allThreadsStopped(installation_.daemonPid()); }));
    }
    // Lets the daemon run on, so requests that piled up meanwhile may still be answered after the
    // scope ends.
    ~StoppedDaemon() { signal(SIGCONT); }
    StoppedDaemon(const StoppedDaemon&) = delete;
    StoppedDaemon& operator=(const StoppedDaemon&) = delete;

private:
    // Raises the effective user to root for the signal and sets it to the desktop user afterwards,
    // whatever it was before. It therefore fits only after SetUp has made that switch, and outside
    // asRoot().
    void signal(int number) {
        ::setresuid(-1, 0, -1);
        installation_.signalDaemon(number);
        ::setresuid(-1, testing::allowedUID, -1);
    }
    HelperInstallation& installation_;
};

// Keeps every thread of the shared worker pool busy while it lives, so that background work waits.
class BusyWorkers {
public:
    // Submits one blocking task for each thread and returns once all of them have started. Since a
    // blocked task keeps its thread, the count reaches threadCount() only when no thread is left
    // over; work already in the pool merely delays that.
    BusyWorkers() {
        WorkerPool& pool = WorkerPool::shared();
        for (std::size_t index = 0; index < pool.threadCount(); ++index) {
            // Each task holds its own reference to the state, because a worker may still be
            // leaving its wait after this object is gone.
            pool.submit([state = state_] {
                std::unique_lock lock(state->mutex);
                ++state->busy;
                // One condition variable serves both directions, the constructor waiting for the
                // count and the workers for their release, so every notification has to wake all
                // waiters.
                state->changed.notify_all();
                state->changed.wait(lock, [&] { return state->released; });
            });
        }
        std::unique_lock lock(state_->mutex);
        state_->changed.wait(lock, [&] { return state_->busy == pool.threadCount(); });
    }
    ~BusyWorkers() {
        {
            // The flag changes under the mutex; otherwise a worker that had just found it false
            // could miss the notification and sleep on.
            std::lock_guard lock(state_->mutex);
            state_->released = true;
        }
        state_->changed.notify_all();
    }
    BusyWorkers(const BusyWorkers&) = delete;
    BusyWorkers& operator=(const BusyWorkers&) = delete;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t busy = 0;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// This test process plays the application: the policy names its own code and its user, root.
class SessionWithHelper : public ::testing::TestWithParam<Transport> {
public:
    // The order matters: the namespace is entered before the daemon starts, the policy is written
    // before the daemon serves, and root is given up only when everything that needs it is in
    // place.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "runs the helper daemon";
        if (!lab.usable()) GTEST_SKIP() << lab.whyNot();
        inside.emplace(lab.client());  // the daemon and its core run in the lab's client namespace
        installation = std::make_unique<HelperInstallation>(GetParam());
        installation->addServices();
        fs::create_directories(installation->root() / "etc");
        std::ofstream(installation->root() / "etc/resolv.conf") << "nameserver " << localResolver << "\n";
        application = std::make_unique<testing::TestApplication>(installation->root());
        // The running test binary becomes the application's main program, so the code requirement
        // taken from it below fits this very process.
        fs::copy_file("/proc/self/exe", application->mainExecutable(), fs::copy_options::overwrite_existing);
        // The bundle carries the same helper bytes as the installation, which is the consistent
        // state that signAnotherHelperBuild() later breaks.
        fs::copy_file(installation->helperFolder() / "VeloraHelper", application->helperCopy(),
                      fs::copy_options::overwrite_existing);
        fs::copy_file(installation->core(), application->core(), fs::copy_options::overwrite_existing);
        auto policy = installation->defaultPolicy();
        policy["ClientRequirement"] = HelperInstallation::requirementOf(application->mainExecutable());
        installation->writePolicy(policy);
        installation->scriptCore(nlohmann::json::object());
        installation->startDaemon();
        ASSERT_TRUE(installation->waitUntilServing())
            << installation->daemonOutput() << ::testing::PrintToString(installation->logLines());

        // From here on the process acts as the desktop user towards the daemon; the test's own
        // looks at root's files go through asRoot().
        ASSERT_EQ(::setresuid(-1, testing::allowedUID, 0), 0);

        PrivilegedService::Settings settings{installation->root(), testing::allowedUID};
        settings.usesServiceSocket = [xpc = GetParam() == Transport::xpc] { return xpc; };
        settings.replyLimit = testing::clientCallLimit;
        // Made after the change of user, so its requests reach the daemon as the desktop user's,
        // the one the settings name.
        service = std::make_shared<PrivilegedService>(executor, settings);

        controller = std::make_shared<VPNController>(executor, service,
                                                     testing::standInSessionDependencies(installation->root()));
    }

    // Works because SetUp left the saved user id at 0. The fixture's members are destroyed after
    // this, so their clean-up runs as root again.
    void TearDown() override { ::setresuid(-1, 0, -1); }

    // The callable has to return a value, hence the "return 0" in many callers. The end always
    // sets the desktop user, not the previous one, so calls must not be nested: after an inner
    // call the outer one would go on without root.
    template <class F>
    static auto asRoot(F look) {
        ::setresuid(-1, 0, -1);
        auto result = look();
        ::setresuid(-1, testing::allowedUID, -1);
        return result;
    }
    bool pointsAt(const std::string& service, std::int64_t port) {
        return asRoot([&] { return installation->pointsAt(service, port); });
    }
    // The device a core in TUN mode brings up (the stand-in core makes none here).
    bool tunnelUp() {
        return asRoot([&] { return lab.tunnelUp(); });
    }
    // Compares the link that the route to the resolver leaves through with the tunnel's interface
    // index, so it tests the routing itself and not a setting.
    bool resolverInTunnel() const {
        return netconfig::RouteTable::outputLink(*netconfig::IPAddress::parse(localResolver)) ==
               static_cast<int>(::if_nametoindex(testing::NetworkLab::tunnel));
    }
    // Compares only GNOME's proxies with the user's originals. It also holds before any session
    // has touched them, so waiting for it proves a clean-up only after a connection has changed
    // them.
    bool restored() {
        return asRoot(
            [&] { return installation->proxiesOf("gnome") == plist::PlistValue(HelperInstallation::userProxies()); });
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
        return testing::eventuallyOn(executor, done, limit);
    }
    // Runs a coroutine to its end from plain test code. Only a normal return sets the flag, so
    // bodies that expect a failure catch it themselves. The assertion leaves just this function
    // when it fails, and the test goes on; that is why callers check the outcome again.
    template <class F>
    void run(F body) {
        bool done = false;
        spawn(executor, [&done, body]() -> Task<void> {
            co_await body();
            done = true;
        });
        ASSERT_TRUE(waitFor([&] { return done; }));
    }
    // Gives a second client with its own link and reply limit, so a test can let it time out
    // without touching the fixture's client.
    std::shared_ptr<PrivilegedService> makeService(Duration replyLimit) {
        PrivilegedService::Settings settings{installation->root(), testing::allowedUID};
        settings.usesServiceSocket = [xpc = GetParam() == Transport::xpc] { return xpc; };
        settings.replyLimit = replyLimit;
        return std::make_shared<PrivilegedService>(executor, settings);
    }
    // One helper call started on the executor, and how it ended.
    struct Call {
        bool done = false;
        // Empty both while the call is under way and after success, so it means something only
        // once done is set.
        std::optional<ServiceError::Case> error;
    };
    // Starts a status request without waiting for its reply. The coroutine shares ownership of the
    // outcome, so it may end long after this function has returned.
    std::shared_ptr<Call> call(const std::shared_ptr<PrivilegedService>& client) {
        auto outcome = std::make_shared<Call>();
        spawn(executor, [outcome, client]() -> Task<void> {
            try {
                co_await client->status();
            } catch (const ServiceError& error) {
                outcome->error = error.value();
            }
            outcome->done = true;
        });
        // Takes the call as far as it gets without outside help, so that the caller can stop, drop
        // or block something while it is pending.
        executor.runUntilIdle();
        return outcome;
    }
    bool finished(const std::shared_ptr<Call>& outcome) {
        return waitFor([&] { return outcome->done; });
    }
    // Waits for a call that gets no reply, moving the executor's clock on too: the service
    // socket's reply limit runs on it, the framed socket's on the real clock.
    bool timedOut(const std::shared_ptr<Call>& outcome) {
        // The real-time deadline bounds the loop in case the call never ends.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
            // Each round adds a virtual second and allows up to 50 ms of real time. A limit of 5 s
            // is reached after about five rounds on the virtual clock, and after about a hundred
            // on the real one.
            executor.advance(1s);
            executor.runUntil([&] { return outcome->done; }, 50ms);
        }
        // Also false when the deadline passed first, since a call that has not ended carries no
        // error.
        return outcome->error == ServiceError::timeout;
    }
    // The bundle now carries another build of the helper, validly signed.
    void signAnotherHelperBuild() {
        const fs::path copy = application->helperCopy();
        asRoot([&] {
            // The signature is a trailer of fixed length at the end of the file. It is cut off
            // before the content grows and a new one is written after; otherwise the old trailer
            // would end up in the middle of the signed bytes.
            fs::resize_file(copy, fs::file_size(copy) - codesign::CodeDirectoryTrailer::length);
            std::ofstream(copy, std::ios::app | std::ios::binary) << "another build";
            codesign::signFile(copy);
            return 0;
        });
    }

    std::int64_t port() const {
        const auto command = controller->terminalProxyCommand().value();
        const auto at = command.find("127.0.0.1:") + 10;
        return std::stoll(command.substr(at));
    }

    // Destruction runs upwards from the last member: controller and client go while the executor
    // still exists, and the installation goes before the namespace entry and the lab it ran in.
    testing::NetworkLab lab;
    std::optional<testing::NamespaceEntry> inside;
    std::unique_ptr<HelperInstallation> installation;
    std::unique_ptr<testing::TestApplication> application;
    ManualExecutor executor;
    std::shared_ptr<PrivilegedService> service;
    std::shared_ptr<VPNController> controller;
};

TEST_P(SessionWithHelper, ConsistentInstallationAnswersItsStatus) {
    ASSERT_TRUE(service->installed());
    // Throws when the installed helper and the bundle disagree, so merely getting past this line
    // is a check.
    service->validateClientContext();
    std::optional<VPNServiceConnection::Status> status;
    run([&]() -> Task<void> { status = co_await service->status(); });
    ASSERT_TRUE(status);
    // The first part of the status tells whether a core runs; none has been started yet.
    EXPECT_FALSE(status->first);
}

TEST_P(SessionWithHelper, ASocketInAFolderAnyoneButRootMayChangeIsNotTheHelpers) {
    const fs::path folder = installation->socketFolder();
    const fs::path moved = folder.string() + "-real";
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> undo;
    };
    // Each case spoils one property of the folder and can undo it. The link case leaves the real
    // folder untouched behind it, so a check that followed the link would find nothing wrong.
    const Case cases[] = {
        {"group-writable", [&] { files::chmod(folder, 0775); }, [&] { files::chmod(folder, 0755); }},
        {"another user's", [&] { files::chown(folder, testing::allowedUID, 0); }, [&] { files::chown(folder, 0, 0); }},
        {"a link to the real folder",
         [&] {
             fs::rename(folder, moved);
             fs::create_directory_symlink(moved, folder);
         },
         [&] {
             // Removing the path takes away only the link, which frees the name for the real
             // folder to move back.
             fs::remove(folder);
             fs::rename(moved, folder);
         }},
    };
    for (const auto& c : cases) {
        asRoot([&] { return (c.change(), 0); });
        // A link that is already open could carry the request without another look at the folder,
        // so it is dropped to force a new one.
        service->disconnect();
        bool refused = false;
        run([&]() -> Task<void> {
            try {
                co_await service->status();
            } catch (const std::exception&) {
                refused = true;
            }
        });
        EXPECT_TRUE(refused) << c.name;
        // Undone inside the loop, so that the next case starts from a proper folder and is refused
        // for its own reason alone.
        asRoot([&] { return (c.undo(), 0); });
    }
    service->disconnect();
    std::optional<VPNServiceConnection::Status> status;
    run([&]() -> Task<void> { status = co_await service->status(); });
    EXPECT_TRUE(status) << "served again once the folder is root's alone";
}

TEST_P(SessionWithHelper, ProxyModeSessionPointsTheSystemAtTheCoreUntilItStops) {
    run([&] { return controller->connect(node, ConnectionMode::automatic); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();
    // Both desktops must name the port that the controller itself reports, so a stale or different
    // port fails here.
    EXPECT_TRUE(pointsAt("gnome", port()));
    EXPECT_TRUE(pointsAt("kde", port()));

    run([&] { return controller->stop(); });
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), L10n::text("VPN 已断开。"));
    EXPECT_TRUE(restored());
}

TEST_P(SessionWithHelper, TheMonitorNoticesACoreThatDied) {
    run([&] { return controller->connect(node, ConnectionMode::global); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();
    pid_t pid = asRoot([&] {
        std::ifstream pidFile(installation->root() / "core.pid");
        // Stays 0 when the file is missing or unreadable.
        pid_t read = 0;
        pidFile >> read;
        return read;
    });
    // Has to be fatal: kill() with 0 would send SIGKILL to the whole process group, this test
    // included.
    ASSERT_GT(pid, 0);
    ASSERT_EQ(asRoot([&] { return ::kill(pid, SIGKILL); }), 0);
    // The helper's clean-up puts the user's settings back through child processes, which takes real
    // time; the monitor's status requests, limited in virtual time, come after it.
    ASSERT_TRUE(waitFor([&] { return restored(); }, testing::daemonCleanUpLimit));
    // Each tick is two seconds of virtual time and one real status round trip, which gets a real
    // second before the next tick: virtual time running ahead of a slow round trip would end it as
    // an unavailable service.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (controller->state.get() == State::connected && std::chrono::steady_clock::now() < deadline) {
        executor.advance(2s);
        // Returns as soon as the state changes, so the full real second is spent only on ticks
        // that bring no news.
        executor.runUntil([&] { return controller->state.get() != State::connected; }, 1s);
    }
    // The session has to end as idle with a message that names the exited core, not as a failed
    // connection to the helper.
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), L10n::text("VPN 内核已退出，连接已断开。"));
    EXPECT_TRUE(waitFor([&] { return restored(); }, testing::daemonCleanUpLimit));
}

TEST_P(SessionWithHelper, DroppingTheLinkMakesTheHelperStopTheCore) {
    run([&] { return controller->connect(node, ConnectionMode::automatic); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();
    // Quitting: only the link is dropped.
    controller->requestStop();
    EXPECT_TRUE(waitFor([&] { return restored(); }, testing::daemonCleanUpLimit));
    std::optional<VPNServiceConnection::Status> status;
    // The old link is gone, so this request needs a new one; its answer shows that the daemon
    // outlived the session and runs no core.
    run([&]() -> Task<void> { status = co_await service->status(); });
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->first);
}

TEST_P(SessionWithHelper, AServiceLinkTheHelperEndsIsDroppedWhenItEnds) {
    if (GetParam() != Transport::xpc) GTEST_SKIP() << "the socket channel is checked on its next call";
    std::optional<VPNServiceConnection::Status> status;
    run([&]() -> Task<void> { status = co_await service->status(); });
    ASSERT_TRUE(status);
    ASSERT_TRUE(service->hasLink());

    asRoot([&] {
        installation->signalDaemon(SIGTERM);
        return installation->waitForDaemonExit();
    });
    // No request is made while waiting, so the client has to learn of the ended link by itself.
    EXPECT_TRUE(waitFor([&] { return !service->hasLink(); }, 10s));

    // The next call makes a new link to the restarted helper instead of failing on the dead one.
    ASSERT_TRUE(asRoot([&] {
        installation->startDaemon();
        return installation->waitUntilServing();
    }));
    // Cleared so that the earlier answer cannot pass for the new one.
    status.reset();
    run([&]() -> Task<void> { status = co_await service->status(); });
    EXPECT_TRUE(status);
}

TEST_P(SessionWithHelper, TunnelModePublishesTheTunnelResolverAndLeavesTheProxiesAlone) {
    ASSERT_TRUE(tunnelUp());
    run([&] { return controller->connect(node, ConnectionMode::tun); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();
    EXPECT_TRUE(resolverInTunnel());
    // In this mode the desktop proxies must stay as the user had them while the session is up, not
    // just after it.
    EXPECT_TRUE(restored());
    // Without the system proxy the local proxy needs the session's user and token.
    EXPECT_THAT(controller->terminalProxyCommand().value(), ::testing::HasSubstr("http://tesmora:"));

    run([&] { return controller->stop(); });
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_FALSE(resolverInTunnel());
}

// Goes from automatic to tun to global and checks after each step that the old mode's traces are
// gone as well as that the new one's are there: proxies set, then restored with the resolver in
// the tunnel, then set again with the resolver out of it.
TEST_P(SessionWithHelper, SwitchingModesAndNodesMovesTheSystemWithTheSession) {
    ASSERT_TRUE(tunnelUp());
    run([&] { return controller->connect(node, ConnectionMode::automatic); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();
    const std::int64_t firstPort = port();
    ASSERT_TRUE(pointsAt("gnome", firstPort));

    bool switched = false;
    run([&]() -> Task<void> { switched = co_await controller->switchConnection(otherNode, ConnectionMode::tun); });
    ASSERT_TRUE(switched) << controller->message.get();
    EXPECT_EQ(controller->activeNode(), otherNode);
    EXPECT_TRUE(restored());
    EXPECT_TRUE(resolverInTunnel());

    run([&]() -> Task<void> { switched = co_await controller->switchConnection(node, ConnectionMode::global); });
    ASSERT_TRUE(switched) << controller->message.get();
    EXPECT_EQ(controller->activeNode(), node);
    // The port is asked for again, because the new session need not use the one from the first.
    EXPECT_TRUE(pointsAt("gnome", port()));
    EXPECT_FALSE(resolverInTunnel());

    run([&] { return controller->stop(); });
    EXPECT_TRUE(restored());
}

// Quitting or signing out while a switch stops the old session: nothing connects afterwards.
TEST_P(SessionWithHelper, AStopDuringASwitchIsNotUndone) {
    run([&] { return controller->connect(node, ConnectionMode::automatic); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();

    // The user's stop starts as soon as the switch has asked the helper to stop the old core.
    bool userStopped = false;
    bool userStopStarted = false;
    // The subscription is held in a variable for the whole test, so that the handler can still
    // fire during the switch.
    auto watch = controller->state.subscribe([&](const State& next) {
        // The user's stop may itself report stopping; the flag keeps the handler from starting a
        // second one.
        if (next != State::stopping || userStopStarted) return;
        userStopStarted = true;
        spawn(executor, [&]() -> Task<void> {
            co_await controller->stop();
            userStopped = true;
        });
    });
    std::optional<bool> switched;
    // Spawned without run(), because the switch and the stop have to overlap and are awaited
    // together below.
    spawn(executor,
          [&]() -> Task<void> { switched = co_await controller->switchConnection(otherNode, ConnectionMode::global); });
    ASSERT_TRUE(waitFor([&] { return switched && userStopped; }));
    // The optional tells three outcomes apart: unset would mean that the switch never returned,
    // true that it won over the stop.
    EXPECT_EQ(switched, false);
    EXPECT_EQ(controller->state.get(), State::idle) << controller->message.get();
    EXPECT_EQ(controller->message.get(), L10n::text("VPN 已断开。"));
    EXPECT_TRUE(restored());
    std::optional<VPNServiceConnection::Status> status;
    run([&]() -> Task<void> { status = co_await service->status(); });
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->first) << "no core runs after the user's stop";
}

TEST_P(SessionWithHelper, AHelperThatDiffersFromTheBundlesIsRepairedByTheRealScript) {
    // Only the bundle's copy changes; the installed helper and the running daemon stay the earlier
    // build, which is the mismatch to be repaired.
    signAnotherHelperBuild();
    const fs::path copy = application->helperCopy();
    asRoot([&] {
        application->useRealScript();
        return 0;
    });
    try {
        service->validateClientContext();
        // Reached only if the check did not throw, so a missing error counts as a failure too.
        ADD_FAILURE() << "the installed helper passed for the bundle's";
    } catch (const ServiceError& error) {
        EXPECT_EQ(error.value(), ServiceError::needsRepair);
    }

    // The script runs as root here; the helper answers only its user, so the status query that
    // ends the installation is refused, and asked again below as the user.
    std::exception_ptr installation;
    asRoot([&] {
        run([&]() -> Task<void> {
            try {
                co_await service->install();
            } catch (...) {
                // Kept and examined after asRoot() has returned, so that the failure neither
                // leaves the coroutine nor skips the return to the desktop user.
                installation = std::current_exception();
            }
        });
        return 0;
    });
    EXPECT_THROW(std::rethrow_exception(installation), ServiceError);
    EXPECT_TRUE(service->installed());
    EXPECT_NO_THROW(service->validateClientContext());
    // The local exception hides the fixture's member of the same name, hence "this->". Equal bytes
    // prove that the script put the bundle's new build in place, not just some helper that passes
    // the check.
    EXPECT_EQ(asRoot([&] { return files::readAll(this->installation->helperFolder() / "VeloraHelper", 1 << 28); }),
              files::readAll(copy, 1 << 28));
    std::optional<VPNServiceConnection::Status> status;
    run([&]() -> Task<void> { status = co_await service->status(); });
    EXPECT_TRUE(status);
}

TEST_P(SessionWithHelper, AStopGoesOutOnTheOpenLinkAfterTheHelperFileVanished) {
    run([&] { return controller->connect(node, ConnectionMode::automatic); });
    ASSERT_EQ(controller->state.get(), State::connected) << controller->message.get();
    const fs::path executable = installation->helperFolder() / "VeloraHelper";
    asRoot([&] {
        // Moved aside and not deleted, so that the test can put it back at its end. The daemon
        // already running keeps its open program file.
        fs::rename(executable, executable.string() + ".aside");
        return 0;
    });
    // Makes the client look at the disk again, so that it knows of the missing file before the
    // stop is tried.
    service->refresh();
    ASSERT_FALSE(service->installed());

    // The stop must depend on the open link and not on installed(), which is false here; otherwise
    // the core would be left running.
    run([&] { return controller->stop(); });
    EXPECT_EQ(controller->state.get(), State::idle);
    EXPECT_EQ(controller->message.get(), L10n::text("VPN 已断开。"));
    EXPECT_TRUE(restored()) << "the helper stopped the core at once";

    // Without a link no core of ours is left to stop: nothing is sent, and nothing fails.
    service->disconnect();
    std::exception_ptr failure;
    run([&]() -> Task<void> {
        try {
            co_await service->stop();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    EXPECT_FALSE(failure);
    // The stop without a link must not open one either.
    EXPECT_FALSE(service->hasLink());
    asRoot([&] {
        fs::rename(executable.string() + ".aside", executable);
        return 0;
    });
}

TEST_P(SessionWithHelper, TheSocketTransportChecksConsistencyOnEveryCall) {
    // The first call makes the link while both builds agree; the change comes afterwards, so the
    // second call meets it on a link that is already open.
    auto first = call(service);
    ASSERT_TRUE(finished(first));
    ASSERT_EQ(first->error, std::nullopt);
    signAnotherHelperBuild();

    // The service socket checks only when it makes a link; the framed socket on every call.
    auto next = call(service);
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(next->error, GetParam() == Transport::xpc ? std::nullopt : std::optional(ServiceError::needsRepair));
    EXPECT_TRUE(service->hasLink()) << "a failed check leaves the link open";
}

TEST_P(SessionWithHelper, ASilentHelperTimesOutAndLosesTheLink) {
    // A short limit of its own keeps the wait brief; the fixture's client would use the longer
    // one.
    auto quick = makeService(5s);
    {
        StoppedDaemon stopped(*installation);
        auto silent = call(quick);
        EXPECT_TRUE(timedOut(silent)) << (silent->error ? static_cast<int>(*silent->error) : -1);
        // The timeout must take the link with it, so the next call cannot be sent over a channel
        // that still owes a reply.
        EXPECT_FALSE(quick->hasLink());
    }
    // Outside the scope above, so the daemon has been told to continue before this call starts.
    auto again = call(quick);
    ASSERT_TRUE(finished(again));
    EXPECT_EQ(again->error, std::nullopt) << "the next call makes a new link";
}

TEST_P(SessionWithHelper, ACallFailingOnADroppedLinkDropsNothingElse) {
    auto first = call(service);
    ASSERT_TRUE(finished(first));
    ASSERT_EQ(first->error, std::nullopt);
    std::shared_ptr<Call> failing;
    std::optional<crypto::Uuid> current;
    {
        StoppedDaemon stopped(*installation);
        // The call goes out while the daemon cannot answer, so the disconnect is what ends it and
        // no reply can win the race.
        failing = call(service);
        service->disconnect();
        // Read after the disconnect and before the failure is awaited, so that any change made by
        // the late failure shows in the comparison at the end.
        current = service->connectionID();
        ASSERT_TRUE(waitFor([&] { return failing->done; }));
    }
    EXPECT_EQ(failing->error, ServiceError::unavailable);
    // Failing on a link that is no longer the current one, it leaves the current identity alone.
    EXPECT_EQ(service->connectionID(), current);
}

TEST_P(SessionWithHelper, ALinkMadeAcrossADisconnectIsDropped) {
    std::shared_ptr<Call> straddling;
    {
        // The link is made in the background, which waits here until the disconnect is done.
        BusyWorkers busy;
        straddling = call(service);
        // Shows that the call really is held up; had it ended already, the disconnect would not
        // fall in the middle of making the link.
        ASSERT_FALSE(straddling->done);
        service->disconnect();
    }
    // Leaving the scope has freed the workers, so the link can now be completed, but for a
    // connection that was given up meanwhile.
    ASSERT_TRUE(finished(straddling));
    EXPECT_EQ(straddling->error, ServiceError::unavailable);
    EXPECT_FALSE(service->hasLink());
    // The dropped attempt must leave nothing behind that hinders a new one.
    auto next = call(service);
    ASSERT_TRUE(finished(next));
    EXPECT_EQ(next->error, std::nullopt);
    EXPECT_TRUE(service->hasLink());
}

TEST_P(SessionWithHelper, AClientKilledWhileConnectedHasTheHelperStopTheCoreAndRestore) {
    // The bundle's own client program plays the application; the helper serves only its code.
    const fs::path client = application->mainExecutable();
    asRoot([&] {
        fs::copy_file(fs::path(VELORA_TEST_BUNDLE) / "Contents/MacOS/VeloraClient", client,
                      fs::copy_options::overwrite_existing);
        // The requirement now names the client program's code in place of this process's. The
        // daemon is ended and started again so that it comes up with the new policy.
        auto policy = installation->defaultPolicy();
        policy["ClientRequirement"] = HelperInstallation::requirementOf(client);
        installation->writePolicy(policy);
        installation->signalDaemon(SIGTERM);
        installation->waitForDaemonExit();
        installation->startDaemon();
        return installation->waitUntilServing();
    });

    const std::string transport = GetParam() == Transport::xpc ? "xpc" : "socket";
    const std::string root = installation->root().string();
    const std::string output = (installation->root() / "client.log").string();
    const auto& user = installation->desktopUser();
    const std::string configHome = (user.home() / ".config").string();
    const std::string runtime = user.runtimeFolder().string();
    const std::string bus = "unix:path=" + (user.runtimeFolder() / "bus").string();
    asRoot([&] {
        // Creates the log as root and hands it to the desktop user, under whose id the client
        // runs.
        std::ofstream{output};
        return ::chown(output.c_str(), testing::allowedUID, testing::allowedUID);
    });
    auto child = asRoot([&] {
        // Closed on exec, so the child gets the log only as its standard output and error. This
        // process's own descriptor closes when the lambda ends, after the child has been created.
        const UniqueFd log(::open(output.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        // The desktop user's login, whose proxy settings the application reads.
        return std::make_unique<testing::ForkedChild>(
            testing::allowedUID, testing::allowedUID,
            testing::ChildProgram{{client.string(), "connect", root, transport},
                                  {"XDG_CONFIG_HOME=" + configHome, "XDG_RUNTIME_DIR=" + runtime,
                                   "DBUS_SESSION_BUS_ADDRESS=" + bus, "XDG_CURRENT_DESKTOP=GNOME"},
                                  {{STDOUT_FILENO, log.get()}, {STDERR_FILENO, log.get()}}});
    });
    // The controller lives in the other process, so its state cannot be asked; a connection is
    // recognised by GNOME's proxies no longer being the user's.
    const auto connected = [&] {
        return asRoot(
            [&] { return installation->proxiesOf("gnome") != plist::PlistValue(HelperInstallation::userProxies()); });
    };
    // As long as the client itself waits for the start.
    ASSERT_TRUE(waitFor(connected, testing::clientCallLimit)) << asRoot([&] {
        std::ifstream in(output);
        return std::string(std::istreambuf_iterator<char>(in), {});
    });
    // Shows that the running session does have a start folder, without which the check for their
    // removal at the end would prove nothing.
    EXPECT_FALSE(asRoot([&] { return installation->startFolders(); }).empty());

    asRoot([&] {
        // SIGKILL cannot be caught, so the client gets no chance to stop its session; the helper
        // has to act on the broken link alone.
        child->signal(SIGKILL);
        return 0;
    });
    const auto ended = child->wait();
    // Tells a client that was killed while connected from one that had already exited, whose
    // output is then shown to explain why.
    EXPECT_EQ(ended.signal, SIGKILL) << "the client ended by itself (" << ended.exitCode.value_or(-1)
                                     << "): " << asRoot([&] {
                                            std::ifstream in(output);
                                            return std::string(std::istreambuf_iterator<char>(in), {});
                                        });
    EXPECT_TRUE(waitFor([&] { return restored(); }, testing::daemonCleanUpLimit));
    EXPECT_TRUE(waitFor([&] { return asRoot([&] { return installation->startFolders(); }).empty(); },
                        testing::daemonCleanUpLimit));
}

// Runs every test of the fixture once for each transport, with the name "Xpc" or "Socket" at the
// end of the test's own, so a failure shows which channel it came from.
INSTANTIATE_TEST_SUITE_P(BothTransports, SessionWithHelper, ::testing::Values(Transport::xpc, Transport::legacy),
                         [](const auto& info) { return info.param == Transport::xpc ? "Xpc" : "Socket"; });

}  // namespace
}  // namespace velora
