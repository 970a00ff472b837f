/*
 * Turns D-Bus signals into desktop events and a dark-mode preference. A bus callback checks the
 * shape of the message, reduces it to a reason or a bool and posts that to the main executor,
 * where the observers are told. Posted tasks hold only weak references, so they do not keep a
 * dropped object alive. Construction takes two steps because weak_from_this is empty until a
 * shared_ptr owns the object, so start has to follow make_shared. A null connection leaves out the
 * signals of that bus.
 */
#include "platform/desktop/BusDesktop.h"

#include <gio/gio.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/FakeDesktop.h"

namespace velora::desktop {

namespace {

constexpr const char* logind = "org.freedesktop.login1";
constexpr const char* watcher = "org.kde.StatusNotifierWatcher";
constexpr const char* portal = "org.freedesktop.portal.Desktop";
// One of the calls is synchronous, so an unresponsive service can hold up start for as long as
// this, one second.
constexpr int callTimeoutMs = 1000;

// One signal subscription, dropped with its owner.
class SignalSubscription {
public:
    // Takes its own reference to the bus, so the creator may release its one straight away. A null
    // path or arg0 matches any. The data pointer is passed on as it is and has to stay valid while
    // the subscription lasts.
    SignalSubscription(GDBusConnection* bus, const char* sender, const char* interface, const char* member,
                       const char* path, const char* arg0, GDBusSignalCallback callback, gpointer data)
        : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
          id_(g_dbus_connection_signal_subscribe(bus, sender, interface, member, path, arg0, G_DBUS_SIGNAL_FLAGS_NONE,
                                                 callback, data, nullptr)) {}
    ~SignalSubscription() {
        // Unsubscribing comes first, because dropping the reference may free the connection.
        g_dbus_connection_signal_unsubscribe(bus_, id_);
        g_object_unref(bus_);
    }
    SignalSubscription(const SignalSubscription&) = delete;
    SignalSubscription& operator=(const SignalSubscription&) = delete;

private:
    GDBusConnection* bus_;
    guint id_;
};

// The observer lists are the fakes' (the same fan-out); the buses feed them on the main executor.
class BusDesktopEvents final : public DesktopEvents, public std::enable_shared_from_this<BusDesktopEvents> {
public:
    explicit BusDesktopEvents(MainExecutor& executor) : executor_(executor.ref()) {}

    void start(GDBusConnection* system, GDBusConnection* session) {
        if (system) {
            watch(system, logind, "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
                  nullptr, "(b)", [](GVariant* parameters) -> std::optional<std::string_view> {
                      // The signal carries true before the machine sleeps and false after it
                      // resumes; only the second is reported.
                      gboolean sleeping = TRUE;
                      g_variant_get(parameters, "(b)", &sleeping);
                      if (sleeping) return std::nullopt;
                      return Reason::didWake;
                  });
            // The session's own path keeps other users' sessions out. Without one, the
            // subscription is left out instead of listening to them all.
            if (auto path = ownSession(system)) {
                watch(system, logind, "org.freedesktop.DBus.Properties", "PropertiesChanged", path->c_str(),
                      "org.freedesktop.login1.Session", "(sa{sv}as)",
                      [](GVariant* parameters) -> std::optional<std::string_view> {
                          // Child 0 names the interface and child 1 maps the changed properties to
                          // their new values. The child is a new reference, released once it has
                          // been searched.
                          GVariant* changed = g_variant_get_child_value(parameters, 1);
                          gboolean active = FALSE;
                          bool found = g_variant_lookup(changed, "Active", "b", &active);
                          g_variant_unref(changed);
                          // The signal also comes for other properties, with no "Active" in the
                          // map, and for a session going inactive; neither is an event.
                          if (!found || !active) return std::nullopt;
                          return Reason::sessionDidBecomeActive;
                      });
            }
        }
        if (session) {
            // Captures nothing, so it converts to the plain function pointer Reading and can serve
            // both screen-saver names below. False means that the screen saver has ended.
            auto screenSaver = [](GVariant* parameters) -> std::optional<std::string_view> {
                gboolean active = TRUE;
                g_variant_get(parameters, "(b)", &active);
                if (active) return std::nullopt;
                return Reason::screensDidWake;
            };
            // Desktops differ in which of the two names they offer, so both are watched; the null
            // path accepts the signal from any object.
            watch(session, "org.freedesktop.ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", nullptr,
                  nullptr, "(b)", screenSaver);
            watch(session, "org.gnome.ScreenSaver", "org.gnome.ScreenSaver", "ActiveChanged", nullptr, nullptr, "(b)",
                  screenSaver);
            watch(session, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                  watcher, "(sss)", [](GVariant* parameters) -> std::optional<std::string_view> {
                      // The arguments are the name, its old owner and its new one. An empty new
                      // owner means that the watcher went away, so only its arrival or a change of
                      // owner is reported. The "&s" format lends the string without copying it.
                      const char* newOwner = nullptr;
                      g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
                      if (!newOwner || !*newOwner) return std::nullopt;
                      return Reason::trayHostChanged;
                  });
        }
    }

    Subscription subscribe(std::function<void(std::string_view)> observer) override {
        return observers_.subscribe(std::move(observer));
    }

private:
    using Reading = std::optional<std::string_view> (*)(GVariant* parameters);
    // What one subscription's callback needs. It lives on the heap so that the address given to
    // GLib stays the same when watches_ grows. The subscription is the last member and so is
    // destroyed first, while the fields its callback reads still exist.
    struct Watch {
        std::weak_ptr<BusDesktopEvents> owner;
        Reading read;
        const char* signature;
        std::unique_ptr<SignalSubscription> subscription;
    };

    void watch(GDBusConnection* bus, const char* sender, const char* interface, const char* member, const char* path,
               const char* arg0, const char* signature, Reading read) {
        // The entry is stored before the subscription is made, because its address is the
        // callback's data. weak_from_this is taken here, so the owner must already be held by a
        // shared_ptr.
        auto& entry = watches_.emplace_back(std::make_unique<Watch>(Watch{weak_from_this(), read, signature, nullptr}));
        entry->subscription = std::make_unique<SignalSubscription>(
            bus, sender, interface, member, path, arg0,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer data) {
                auto* watch = static_cast<Watch*>(data);
                // The locked pointer also keeps the owner alive until the callback returns.
                auto self = watch->owner.lock();
                // A signal of another shape (a broken or foreign sender) is no event.
                if (!self || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(watch->signature))) return;
                std::optional<std::string_view> reason = watch->read(parameters);
                if (!reason) return;
                // The task carries a string_view, not a copy of the text, so a reading must return
                // text that outlives the task, such as a constant. The owner is locked again when
                // the task runs, as it may have gone in the meantime.
                self->executor_.post([weak = watch->owner, reason = *reason] {
                    if (auto events = weak.lock()) events->observers_.fire(reason);
                });
            },
            entry.get());
    }

    // The logind session this process belongs to, or none.
    static std::optional<std::string> ownSession(GDBusConnection* system) {
        // An error, a timeout or a reply of another type than "(o)" comes back as null and means
        // no session. The flag keeps the call from launching the service just to ask it.
        GVariant* reply = g_dbus_connection_call_sync(system, logind, "/org/freedesktop/login1",
                                                      "org.freedesktop.login1.Manager", "GetSessionByPID",
                                                      g_variant_new("(u)", guint32(getpid())), G_VARIANT_TYPE("(o)"),
                                                      G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr, nullptr);
        if (!reply) return std::nullopt;
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        // "&o" points into the reply, so the path is copied before the reply is released.
        std::string result = path;
        g_variant_unref(reply);
        return result;
    }

    ExecutorRef executor_;
    FakeDesktopEvents observers_;
    // Declared last and so destroyed first: the subscriptions end before the observers and the
    // executor reference go.
    std::vector<std::unique_ptr<Watch>> watches_;
};

std::optional<bool> darkFrom(GVariant* value) {
    // Read answers a variant inside a variant; SettingChanged one variant.
    while (value && g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) value = g_variant_get_variant(value);
    if (!value || !g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
    // Only 1 asks for dark; the portal's 0 (no preference) and 2 (light) both read as false, while
    // a value of another type above is no answer at all.
    return g_variant_get_uint32(value) == 1;
}

class PortalColorScheme final : public ColorScheme, public std::enable_shared_from_this<PortalColorScheme> {
public:
    explicit PortalColorScheme(MainExecutor& executor) : executor_(executor.ref()) {}

    void start(GDBusConnection* session) {
        if (!session) return;
        // The reply may arrive after this object is gone, so the call gets a weak pointer of its
        // own on the heap. The completion callback takes it back into a unique_ptr, which frees it
        // on each way out.
        auto weak = std::make_unique<std::weak_ptr<PortalColorScheme>>(weak_from_this());
        // Subscribed before the current value is asked for, so a change made while the reply is on
        // its way is not missed.
        subscription_ = std::make_unique<SignalSubscription>(
            session, portal, "org.freedesktop.portal.Settings", "SettingChanged", "/org/freedesktop/portal/desktop",
            "org.freedesktop.appearance",
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer data) {
                if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
                const char* key = nullptr;
                GVariant* value = nullptr;
                g_variant_get(parameters, "(&s&sv)", nullptr, &key, &value);
                // The subscription filters on the namespace alone, so other keys of it arrive here
                // too and are dropped.
                std::optional<bool> dark = std::string_view(key) == "color-scheme" ? darkFrom(value) : std::nullopt;
                // The "v" format hands over a reference to the value, while "&s" only lends the
                // key.
                g_variant_unref(value);
                if (dark) static_cast<PortalColorScheme*>(data)->post(*dark);
            },
            this);
        g_dbus_connection_call(
            session, portal, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings", "Read",
            g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
            G_DBUS_CALL_FLAGS_NO_AUTO_START, callTimeoutMs, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::weak_ptr<PortalColorScheme>> weak(
                    static_cast<std::weak_ptr<PortalColorScheme>*>(data));
                GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                if (!reply) return;  // no portal: light
                GVariant* value = g_variant_get_child_value(reply, 0);
                std::optional<bool> dark = darkFrom(value);
                g_variant_unref(value);
                g_variant_unref(reply);
                auto self = weak->lock();
                // A reply without a usable number leaves the preference as it was.
                if (self && dark) self->post(*dark);
            },
            weak.release());
    }

    bool prefersDark() const override { return state_.prefersDark(); }
    Subscription observe(std::function<void()> observer) override { return state_.observe(std::move(observer)); }

private:
    // Both the signal and the first reply come through here, so state_ is changed and its
    // observers are told on the executor, not inside a bus callback.
    void post(bool dark) {
        executor_.post([weak = weak_from_this(), dark] {
            if (auto self = weak.lock()) self->state_.setPrefersDark(dark);
        });
    }

    ExecutorRef executor_;
    FakeColorScheme state_;  // the value and its observers (new values only)
    // Declared last, so the signal callback, which gets this object as a raw pointer, is
    // unsubscribed before the other members are destroyed.
    std::unique_ptr<SignalSubscription> subscription_;
};

}  // namespace

std::shared_ptr<DesktopEvents> makeBusDesktopEvents(GDBusConnection* system, GDBusConnection* session,
                                                    MainExecutor& executor) {
    auto events = std::make_shared<BusDesktopEvents>(executor);
    events->start(system, session);
    return events;
}

std::shared_ptr<ColorScheme> makePortalColorScheme(GDBusConnection* session, MainExecutor& executor) {
    auto scheme = std::make_shared<PortalColorScheme>(executor);
    scheme->start(session);
    return scheme;
}

void useDesktopBuses(MainExecutor& executor) {
    // A bus that cannot be reached gives null, which both start methods accept: the application
    // then runs without those events.
    GDBusConnection* system = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    DesktopEvents::replaceShared(makeBusDesktopEvents(system, session, executor));
    ColorScheme::replaceShared(makePortalColorScheme(session, executor));
    // g_bus_get_sync returned a reference of our own; the subscriptions hold theirs, so this does
    // not end them.
    if (system) g_object_unref(system);
    if (session) g_object_unref(session);
}

}  // namespace velora::desktop
