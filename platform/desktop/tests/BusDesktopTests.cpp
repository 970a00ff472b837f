// The desktop's buses stood in for by private buses, the services by connections of the test's own.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/BusDesktop.h"
#include "runtime/GLibExecutor.h"
#include "testsupport/bus/PrivateBus.h"

namespace velora::desktop {
namespace {

using namespace std::chrono_literals;

// Runs the default context without blocking until `done` holds or the limit passes. The condition
// is tested first, so one that already holds returns true without running the loop. The short
// sleep keeps the wait from spinning at full speed.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A service on a bus: its own connection, owning `name` when given, answering methods from a thread
// of its own (our side calls it synchronously).
class Service {
public:
    using Answer = GVariant* (*)(const char* method);
    // Connecting, exporting the object and taking the name all happen on the service's own thread,
    // while the constructor waits for `ready_`. That wait keeps the captured `bus` reference valid
    // for as long as the thread uses it, and lets the test emit or be answered as soon as the
    // object exists.
    Service(const testing::PrivateBus& bus, const char* name, const char* path = nullptr, const char* xml = nullptr,
            Answer answer = nullptr)
        : context_(g_main_context_new()), answer_(answer) {
        thread_ = std::thread([this, &bus, name, path, xml] {
            // GDBus dispatches an object's method calls on the context that was the thread's
            // default at registration. Without this push they would go to the default context,
            // which the test's thread cannot run while it is blocked in a synchronous call to this
            // service.
            g_main_context_push_thread_default(context_);
            connection_ = bus.connect();
            guint id = 0;
            GDBusNodeInfo* node = xml ? g_dbus_node_info_new_for_xml(xml, nullptr) : nullptr;
            if (node) {
                static const GDBusInterfaceVTable vtable = {
                    [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                       GDBusMethodInvocation* invocation, gpointer self) {
                        // The handler captures nothing, so that it fits a C function pointer; the
                        // service arrives as user data instead. It runs on the service's thread,
                        // and the invocation takes over the floating value that the answer
                        // returns.
                        g_dbus_method_invocation_return_value(invocation, static_cast<Service*>(self)->answer_(method));
                    },
                    nullptr,
                    nullptr,
                    {}};
                id = g_dbus_connection_register_object(connection_, path, node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
            }
            // Requested after the object is exported, so a peer that sees the name can already
            // call its method.
            if (name) own(name);
            ready_ = true;
            while (!stop_) g_main_context_iteration(context_, TRUE);
            if (id) g_dbus_connection_unregister_object(connection_, id);
            if (node) g_dbus_node_info_unref(node);
            g_object_unref(connection_);
            g_main_context_pop_thread_default(context_);
        });
        while (!ready_) std::this_thread::sleep_for(1ms);
    }
    ~Service() {
        // The flag is set before the wakeup, because the thread may be blocked inside an iteration
        // and must see the flag when it comes out. The context is released only after the join, as
        // the thread uses it until its end.
        stop_ = true;
        g_main_context_wakeup(context_);
        thread_.join();
        g_main_context_unref(context_);
    }

    void own(const char* name) { call("RequestName", g_variant_new("(su)", name, 4u)); }
    void release(const char* name) { call("ReleaseName", g_variant_new("(s)", name)); }
    // Broadcast, or sent to `destination` alone (which the bus delivers whatever its match rules).
    void emit(const char* path, const char* interface, const char* member, GVariant* parameters,
              const char* destination = nullptr) {
        // Emitting only queues the message. The flush then blocks until it is written out, so one
        // service's signals leave in the order of the calls.
        g_dbus_connection_emit_signal(connection_, destination, path, interface, member, parameters, nullptr);
        g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    }
    // Returns once the bus has routed everything this service sent before.
    void sync() { call("GetId", nullptr); }

private:
    // Waits for the bus's reply, at most 5000 ms, and drops both its content and any error. A
    // refused name therefore shows only in a test's later expectations.
    void call(const char* method, GVariant* parameters) {
        GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
    }

    GMainContext* context_;
    Answer answer_;
    std::thread thread_;
    // Set on the service's thread before `ready_`, so the test's thread can use it once the
    // constructor has returned.
    GDBusConnection* connection_ = nullptr;
    // Both flags are written on one thread and read on the other, hence atomic.
    std::atomic<bool> ready_ = false;
    std::atomic<bool> stop_ = false;
};

// A round trip on our connection: every signal routed to it before the reply is then queued on the
// loop, which runs until nothing is left.
void drain(GDBusConnection* connection) {
    GVariant* reply =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // A failed assertion leaves only this helper; the calling test goes on.
    ASSERT_NE(reply, nullptr);
    g_variant_unref(reply);
    // Each iteration reports whether it dispatched something, so the empty loop ends at the first
    // one that finds nothing ready.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

constexpr const char* logindXml =
    "<node><interface name='org.freedesktop.login1.Manager'><method name='GetSessionByPID'>"
    "<arg type='u' direction='in'/><arg type='o' direction='out'/></method></interface></node>";
// The path the test's logind answers to every query, and so the session our side takes for its
// own.
constexpr const char* ownSession = "/org/freedesktop/login1/session/_31";

// Builds the arguments of a PropertiesChanged signal: the interface, one changed property and the
// invalidated names. The null passed for the last part gives an empty array, and g_variant_new
// ends the builder, which needs no clearing here.
GVariant* activeChange(bool active) {
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "Active", g_variant_new_boolean(active));
    return g_variant_new("(sa{sv}as)", "org.freedesktop.login1.Session", &changed, nullptr);
}

// Both buses with logind and the freedesktop screen saver on them, and the events our side hears.
struct DesktopBuses {
    // Members are destroyed in reverse order, so the buses, declared first, outlive the services
    // connected to them.
    testing::PrivateBus systemBus;
    testing::PrivateBus sessionBus;
    GLibExecutor executor;
    Service logind{systemBus, "org.freedesktop.login1", "/org/freedesktop/login1", logindXml,
                   [](const char*) { return g_variant_new("(o)", ownSession); }};
    Service screenSaver{sessionBus, "org.freedesktop.ScreenSaver"};
    GDBusConnection* system = systemBus.connect();
    GDBusConnection* session = sessionBus.connect();
    // Made after the services are ready, so logind already owns its name and can answer the
    // session query.
    std::shared_ptr<DesktopEvents> events = makeBusDesktopEvents(system, session, executor);
    std::vector<std::string> reasons;
    // The observer captures `this`, so the struct has to stay where it was built.
    Subscription subscription = events->subscribe([this](std::string_view reason) { reasons.emplace_back(reason); });

    // Runs before any member is destroyed: the subscription, the events and then our connections
    // are let go while the services and buses still exist.
    ~DesktopBuses() {
        subscription.reset();
        events.reset();
        g_object_unref(system);
        g_object_unref(session);
    }
};

// Each step sends signals that must not count ahead of the one that must. Nothing runs the loop
// between steps, so a surplus event stays queued and a later step meets it with the wrong reason
// or count.
TEST(BusDesktopEvents, EachSourceGivesItsReasonAndNothingElseCounts) {
    DesktopBuses buses;
    Service gnomeSaver(buses.sessionBus, "org.gnome.ScreenSaver");
    auto& reasons = buses.reasons;
    auto expectNext = [&](std::string_view reason) {
        std::size_t before = reasons.size();
        EXPECT_TRUE(spinUntil([&] { return reasons.size() > before; })) << reason;
        // Ends only the lambda on failure, which also keeps `back()` from being read when no
        // reason has come.
        ASSERT_EQ(reasons.size(), before + 1);
        EXPECT_EQ(reasons.back(), reason);
    };

    const char* manager = "org.freedesktop.login1.Manager";
    // TRUE announces the sleep itself, and the second signal carries a string where a boolean
    // belongs. Only the third, FALSE, means the machine woke.
    buses.logind.emit("/org/freedesktop/login1", manager, "PrepareForSleep", g_variant_new("(b)", TRUE));
    buses.logind.emit("/org/freedesktop/login1", manager, "PrepareForSleep", g_variant_new("(s)", "false"));
    buses.logind.emit("/org/freedesktop/login1", manager, "PrepareForSleep", g_variant_new("(b)", FALSE));
    expectNext(Reason::didWake);

    const char* properties = "org.freedesktop.DBus.Properties";
    // Another session turning active and our own turning inactive give nothing; only our own
    // turning active does.
    buses.logind.emit("/org/freedesktop/login1/session/_32", properties, "PropertiesChanged", activeChange(true));
    buses.logind.emit(ownSession, properties, "PropertiesChanged", activeChange(false));
    buses.logind.emit(ownSession, properties, "PropertiesChanged", activeChange(true));
    expectNext(Reason::sessionDidBecomeActive);

    // TRUE means the saver started, so only the FALSE that follows gives a reason.
    buses.screenSaver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                           g_variant_new("(b)", TRUE));
    buses.screenSaver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                           g_variant_new("(b)", FALSE));
    expectNext(Reason::screensDidWake);
    gnomeSaver.emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", g_variant_new("(b)", FALSE));
    expectNext(Reason::screensDidWake);

    {
        // Taking the name makes the bus itself announce a new owner; the service emits nothing.
        Service panel(buses.sessionBus, "org.kde.StatusNotifierWatcher");
        expectNext(Reason::trayHostChanged);
    }  // the panel goes away: no new owner, no event
    Service restarted(buses.sessionBus, "org.kde.StatusNotifierWatcher");
    expectNext(Reason::trayHostChanged);
}

// Another connection on the bus can send any signal, broadcast or straight to us; only the service
// that owns the watched name (or the bus itself) counts.
TEST(BusDesktopEvents, SignalsFromOtherConnectionsDoNotCount) {
    DesktopBuses buses;
    // With no name given, these are plain connections that own only their unique names.
    Service systemSpoofer(buses.systemBus, nullptr);
    Service sessionSpoofer(buses.sessionBus, nullptr);

    // Each forged signal goes out twice: with a null destination as a broadcast, then addressed to
    // our connection's unique name, which reaches us whatever we subscribed to.
    for (const char* destination :
         {static_cast<const char*>(nullptr), g_dbus_connection_get_unique_name(buses.system)}) {
        systemSpoofer.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                           g_variant_new("(b)", FALSE), destination);
        systemSpoofer.emit(ownSession, "org.freedesktop.DBus.Properties", "PropertiesChanged", activeChange(true),
                           destination);
    }
    for (const char* destination :
         {static_cast<const char*>(nullptr), g_dbus_connection_get_unique_name(buses.session)}) {
        sessionSpoofer.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                            g_variant_new("(b)", FALSE), destination);
        // A name nobody owns.
        sessionSpoofer.emit("/org/gnome/ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged",
                            g_variant_new("(b)", FALSE), destination);
        // A forged form of the bus's own announcement that the watcher has a new owner.
        sessionSpoofer.emit("/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                            g_variant_new("(sss)", "org.kde.StatusNotifierWatcher", "", ":1.99"), destination);
    }
    // The bus keeps no order between different senders. Waiting here until the forged signals are
    // routed puts them ahead of the real ones sent next.
    systemSpoofer.sync();
    sessionSpoofer.sync();

    // The real services' signals, routed after the forged ones, are the only events.
    buses.logind.emit("/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                      g_variant_new("(b)", FALSE));
    buses.screenSaver.emit("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged",
                           g_variant_new("(b)", FALSE));
    // The real signals must be routed before the drains ask for their replies, or a drain could
    // finish too early and miss them.
    buses.logind.sync();
    buses.screenSaver.sync();
    drain(buses.system);
    drain(buses.session);
    std::vector<std::string> expected{std::string(Reason::didWake), std::string(Reason::screensDidWake)};
    // The two buses give no order between their events, so only which reasons came, and how often,
    // is compared.
    std::sort(buses.reasons.begin(), buses.reasons.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(buses.reasons, expected);
}

TEST(BusDesktopEvents, NoBusesMeanNoEvents) {
    GLibExecutor executor;
    auto events = makeBusDesktopEvents(nullptr, nullptr, executor);
    auto scheme = makePortalColorScheme(nullptr, executor);
    int calls = 0;
    auto subscription = events->subscribe([&](std::string_view) { ++calls; });
    // Gives anything already posted to the loop a chance to run before the count is checked.
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(scheme->prefersDark());
}

constexpr const char* portalXml =
    "<node><interface name='org.freedesktop.portal.Settings'><method name='Read'>"
    "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='v' direction='out'/></method>"
    "</interface></node>";

// Follows the scheme from light at the start to dark, light and dark again, counting one change
// for each turn: 1, 2, 3.
TEST(PortalColorScheme, ReadsTheSchemeAtStartAndFollowsItsChanges) {
    testing::PrivateBus sessionBus;
    GLibExecutor executor;
    // The answer is a variant inside a variant: \"(v)\" wraps one around the value that
    // g_variant_new_variant has already wrapped around the number 1, dark.
    Service portal(sessionBus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", portalXml,
                   [](const char*) { return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(1))); });
    GDBusConnection* session = sessionBus.connect();
    auto scheme = makePortalColorScheme(session, executor);
    int changes = 0;
    // Subscribed before the loop first runs, so the result of the asynchronous first read is
    // counted as well.
    auto subscription = scheme->observe([&] { ++changes; });
    ASSERT_TRUE(spinUntil([&] { return scheme->prefersDark(); }));
    EXPECT_EQ(changes, 1);

    auto change = [&](const char* space, const char* key, GVariant* value) {
        portal.emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                    g_variant_new("(ssv)", space, key, value));
    };
    // Another key and a value of the wrong type must both leave the scheme alone. The 2 that
    // follows turns dark into light, the second change.
    change("org.freedesktop.appearance", "accent-color", g_variant_new_uint32(0));
    change("org.freedesktop.appearance", "color-scheme", g_variant_new_string("light"));
    change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(2));
    ASSERT_TRUE(spinUntil([&] { return !scheme->prefersDark(); }));
    EXPECT_EQ(changes, 2);
    change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(0));  // still light: no change
    change("org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1));
    ASSERT_TRUE(spinUntil([&] { return scheme->prefersDark(); }));
    // The 0 found the scheme light already and added nothing; the 1 made it dark for the third
    // change.
    EXPECT_EQ(changes, 3);

    subscription.reset();
    scheme.reset();
    g_object_unref(session);
}

TEST(PortalColorScheme, NoPortalIsLight) {
    testing::PrivateBus sessionBus;
    GLibExecutor executor;
    GDBusConnection* session = sessionBus.connect();
    auto scheme = makePortalColorScheme(session, executor);
    bool marker = false;
    // A missing portal sends nothing to wait for, so the loop simply runs for 200 ms, leaving time
    // for the first read to fail.
    executor.after(200ms, [&] { marker = true; });
    ASSERT_TRUE(spinUntil([&] { return marker; }));
    EXPECT_FALSE(scheme->prefersDark());

    // Another connection cannot pose as the portal, broadcast or sent to us alone.
    Service spoofer(sessionBus, nullptr);
    for (const char* destination : {static_cast<const char*>(nullptr), g_dbus_connection_get_unique_name(session)}) {
        spoofer.emit("/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "SettingChanged",
                     g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(1)),
                     destination);
    }
    // First the bus routes the forged signals, then the drain brings them in and handles them.
    // Without both steps the check could pass before they arrived.
    spoofer.sync();
    drain(session);
    EXPECT_FALSE(scheme->prefersDark());
    scheme.reset();
    g_object_unref(session);
}

}  // namespace
}  // namespace velora::desktop
