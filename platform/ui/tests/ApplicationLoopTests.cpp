// The application on a real GLib loop: the run loop, termination signals and single instance on
// a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/Application.h"
#include "platform/ui/HeadlessBackend.h"
#include "platform/ui/Window.h"
#include "runtime/GLibExecutor.h"
#include "testsupport/bus/PrivateBus.h"

namespace velora::ui {
namespace {

using namespace std::chrono_literals;

// Writes down the calls in the order they come, so a test can compare the whole sequence and
// notice a missing, extra or misplaced one. `reply` and `onLaunch` let a test steer termination
// and act from inside the launch. Closing the last window never ends the application here, so a
// termination comes from the test itself.
struct Delegate final : ApplicationDelegate {
    std::vector<std::string> calls;
    TerminateReply reply = TerminateReply::now;
    std::function<void()> onLaunch;
    void applicationDidFinishLaunching() override {
        calls.push_back("launched");
        if (onLaunch) onLaunch();
    }
    bool applicationShouldTerminateAfterLastWindowClosed() override { return false; }
    bool applicationShouldHandleReopen(bool visible) override {
        calls.push_back(visible ? "reopen visible" : "reopen");
        return true;
    }
    TerminateReply applicationShouldTerminate() override {
        calls.push_back("shouldTerminate");
        return reply;
    }
    void applicationWillTerminate() override { calls.push_back("willTerminate"); }
};

// The shared application on a GLib loop of the default context, headless, exits recorded.
class LoopApplication : public ::testing::Test {
protected:
    // The members are declared further down but are already constructed when this body runs, so
    // handing out `executor` and `&delegate` is fine. The exit hook records the status in `exits`,
    // where the tests read it.
    LoopApplication() {
        Application& app = Application::shared();
        app.setBackend(std::make_shared<HeadlessBackend>());
        app.setExecutor(executor);
        app.setDelegate(&delegate);
        app.setExitHook([this](int status) { exits.push_back(status); });
    }
    ~LoopApplication() override {
        Application& app = Application::shared();
        // Handlers of this test see its locals: later signals go nowhere.
        app.handleTerminationSignals([](int) {});
        // The hook and the delegate point into this fixture, so both are detached before its
        // members are destroyed.
        app.setExitHook(nullptr);
        app.setDelegate(nullptr);
    }

    // Iterates the default context without blocking, so the deadline is checked even when no event
    // comes; the 1 ms sleep keeps the wait from spinning. The condition is tested first, so one
    // that already holds returns true without touching the loop.
    bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            g_main_context_iteration(nullptr, FALSE);
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    GLibExecutor executor;
    Delegate delegate;
    std::vector<int> exits;
};

TEST_F(LoopApplication, RunEndsOnlyThroughTheExitASignalLeadsTo) {
    Application& app = Application::shared();
    app.handleTerminationSignals();
    // Raised from the launch callback, so the signal arrives once run() is under way, and run()
    // can return only because the signal leads to an exit.
    delegate.onLaunch = [] { std::raise(SIGTERM); };

    app.run();

    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"launched", "shouldTerminate", "willTerminate"}));
    EXPECT_EQ(exits, std::vector<int>{0});
}

TEST_F(LoopApplication, EachTerminationSignalReachesTheHandlerOnTheMainExecutor) {
    std::vector<int> received;
    bool onMain = true;
    // The handler holds references to this test's locals, which is why the fixture's destructor
    // installs an empty one. `onMain` stays false once a single call came from another thread.
    Application::shared().handleTerminationSignals([&](int signal) {
        onMain = onMain && Application::shared().isMainThread();
        received.push_back(signal);
    });
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        std::raise(signal);
        // Each signal is awaited before the next is raised; raised together, they could be handled
        // in another order than the one expected below.
        ASSERT_TRUE(spinUntil([&] { return !received.empty() && received.back() == signal; })) << signal;
    }
    EXPECT_EQ(received, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
    EXPECT_TRUE(onMain);
}

TEST_F(LoopApplication, SignalsDuringAPendingTerminationAreIgnored) {
    // With this reply the termination stays open until the test answers it.
    delegate.reply = TerminateReply::later;
    Application& app = Application::shared();
    std::vector<int> received;
    app.handleTerminationSignals([&](int signal) {
        received.push_back(signal);
        app.terminate();
    });
    for (int signal : {SIGTERM, SIGINT}) {
        std::raise(signal);
        ASSERT_TRUE(spinUntil([&] { return !received.empty() && received.back() == signal; })) << signal;
    }

    // Both signals reached the handler and both called terminate(), yet the delegate was asked
    // once: the second call changes nothing while the first is pending.
    EXPECT_EQ(delegate.calls, std::vector<std::string>{"shouldTerminate"});
    app.replyToApplicationShouldTerminate(true);
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"shouldTerminate", "willTerminate"}));
    EXPECT_EQ(exits, std::vector<int>{0});
}

// Another process's view: calls Reopen() from a thread of its own (the answer needs our loop).
std::thread callReopen(const testing::PrivateBus& bus, std::string name, std::string path, std::string interface,
                       bool& answered) {
    // The strings are copied because the thread outlives this call, while `bus` and `answered` are
    // references that must last until the join. `answered` is a plain bool, so it may be read only
    // after that join.
    return std::thread([=, &bus, &answered] {
        GDBusConnection* other = bus.connect();
        // A null reply means an error or that the 5000 ms ran out.
        GVariant* reply = g_dbus_connection_call_sync(other, name.c_str(), path.c_str(), interface.c_str(), "Reopen",
                                                      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        answered = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_object_unref(other);
    });
}

TEST_F(LoopApplication, TheFirstInstanceOwnsTheNameAndTakesReopen) {
    testing::PrivateBus bus;
    bus.becomeSessionBus();
    Application& app = Application::shared();
    ASSERT_TRUE(app.claimSingleInstance("com.tesmora.test"));

    bool answered = false;
    auto caller =
        callReopen(bus, "com.tesmora.test", "/com/tesmora/test/Application", "com.tesmora.test.Application", answered);
    // The loop has to turn before the join: the call is answered on this thread, so joining first
    // would block until the caller's timeout.
    EXPECT_TRUE(spinUntil([&] { return delegate.calls.size() == 1; }));
    caller.join();
    EXPECT_TRUE(answered);

    // A window on show is what turns the next call into "reopen visible".
    auto window = Window::make({100, 100}, {});
    window->orderFrontRegardless();
    auto second =
        callReopen(bus, "com.tesmora.test", "/com/tesmora/test/Application", "com.tesmora.test.Application", answered);
    EXPECT_TRUE(spinUntil([&] { return delegate.calls.size() == 2; }));
    second.join();
    EXPECT_EQ(delegate.calls, (std::vector<std::string>{"reopen", "reopen visible"}));
}

// The running instance, served from a thread with a context and loop of its own.
class RunningInstance {
public:
    // The thread starts in the body, not in the initialiser list: `thread_` is declared first, so
    // a thread started there would run before the context, the flags and the mutex exist.
    RunningInstance(const testing::PrivateBus& bus, const char* name) : context_(g_main_context_new()) {
        thread_ = std::thread([this, &bus, name] {
            GMainContext* context = context_;
            // GDBus delivers an object's method calls to the context that was the thread's default
            // at registration, so this has to come before the object is registered.
            g_main_context_push_thread_default(context);
            GDBusConnection* connection = bus.connect();
            static const GDBusInterfaceVTable vtable = {
                [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                   GDBusMethodInvocation* invocation, gpointer self) {
                    auto* instance = static_cast<RunningInstance*>(self);
                    // Runs on the instance's own thread while the test reads `calls_` from
                    // another, hence the lock.
                    std::lock_guard lock(instance->mutex_);
                    instance->calls_.push_back(method);
                    g_dbus_method_invocation_return_value(invocation, nullptr);
                },
                nullptr,
                nullptr,
                {}};
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                "<node><interface name='com.tesmora.test.Application'><method name='Reopen'/></interface></node>",
                nullptr);
            guint id = g_dbus_connection_register_object(connection, "/com/tesmora/test/Application",
                                                         node->interfaces[0], &vtable, this, nullptr, nullptr);
            // The object is registered before the name is requested, so a caller that finds the
            // name also finds the object behind it.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            owning_ = true;
            while (!stop_) g_main_context_iteration(context, TRUE);
            g_dbus_connection_unregister_object(connection, id);
            g_dbus_node_info_unref(node);
            g_object_unref(connection);
            g_main_context_pop_thread_default(context);
        });
    }
    ~RunningInstance() {
        // The flag is set before the wakeup: the other way round, the loop could wake, still see
        // false and block again. The context is released only after the join, as the thread uses
        // it to the end.
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }
    bool owning() const { return owning_; }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::thread thread_;
    GMainContext* context_ = nullptr;
    std::atomic<bool> owning_ = false;
    std::atomic<bool> stop_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(LoopApplication, ASecondInstanceHandsReopenToTheFirstAndStandsDown) {
    testing::PrivateBus bus;
    bus.becomeSessionBus();
    std::vector<std::string> seen;
    {
        RunningInstance first(bus, "com.tesmora.test");
        // Without this wait the application under test could claim the name first and become the
        // running instance itself.
        ASSERT_TRUE(spinUntil([&] { return first.owning(); }));

        // This thread doesn't turn its loop during the claim; the first instance can still answer
        // because it serves from its own thread.
        EXPECT_FALSE(Application::shared().claimSingleInstance("com.tesmora.test"));
        // Copied out here because `first` is gone after the block.
        seen = first.calls();
    }
    EXPECT_EQ(seen, std::vector<std::string>{"Reopen"});
    // Reopen went to the other instance, so this one's delegate must have heard nothing.
    EXPECT_TRUE(delegate.calls.empty());
}

TEST_F(LoopApplication, BadNamesAreRefusedAndNoBusLetsTheRunGoOn) {
    // Each name breaks a D-Bus rule: nothing at all, an empty element between two dots, a unique
    // name with its leading colon, a slash, and a single element without a dot.
    for (const char* name : {"", "com.tesmora..mac", ":1.42", "com/tesmora", "single"}) {
        EXPECT_THROW(Application::shared().claimSingleInstance(name), std::invalid_argument) << name;
    }
    // Nothing listens at this path, so connecting fails. The name is valid this time, and the
    // claim must return true instead of keeping the application from starting.
    g_setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", TRUE);
    EXPECT_TRUE(Application::shared().claimSingleInstance("com.tesmora.test"));
}

}  // namespace
}  // namespace velora::ui
