#include "platform/netconfig/ResolvedLinks.h"

#include <gio/gio.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string_view>

#include "platform/files/Files.h"

namespace velora::netconfig {
namespace {

constexpr const char* service = "org.freedesktop.resolve1";
constexpr const char* managerPath = "/org/freedesktop/resolve1";
constexpr const char* manager = "org.freedesktop.resolve1.Manager";
constexpr int callDeadlineMs = 5000;
constexpr guint connectDeadlineMs = 5000;

struct VariantRelease {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

// The reply's value, or none for an error or no answer in time. Takes `parameters` (floating).
Variant call(GDBusConnection* connection, const char* path, const char* interface, const char* method,
             GVariant* parameters, const char* replyType) {
    return Variant(g_dbus_connection_call_sync(connection, service, path, interface, method, parameters,
                                               replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, callDeadlineMs, nullptr, nullptr));
}

constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr guint closeDeadlineMs = 5000;

Variant askBus(GDBusConnection* connection, const char* method, GVariant* parameters, const char* replyType) {
    return Variant(g_dbus_connection_call_sync(connection, busName, busPath, busName, method, parameters,
                                               replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                               callDeadlineMs, nullptr, nullptr));
}

// Runs `context` until `done` holds or `deadlineMs` passes; false on the deadline. With
// `cancelOnDeadline`, the deadline cancels that operation instead, and the run goes on until the
// operation has ended, as a cancelled one soon does.
template <typename Done>
bool iterateUntil(GMainContext* context, guint deadlineMs, Done done, GCancellable* cancelOnDeadline = nullptr) {
    struct Deadline {
        bool passed = false;
        GCancellable* cancellable = nullptr;
    } deadline{false, cancelOnDeadline};
    GSource* timer = g_timeout_source_new(deadlineMs);
    g_source_set_callback(
        timer,
        [](gpointer data) {
            auto* deadline = static_cast<Deadline*>(data);
            deadline->passed = true;
            if (deadline->cancellable) g_cancellable_cancel(deadline->cancellable);
            return G_SOURCE_REMOVE;
        },
        &deadline, nullptr);
    g_source_attach(timer, context);
    while (!done() && (!deadline.passed || cancelOnDeadline)) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    return !deadline.passed;
}

// Who holds resolved's name, as the bus itself tells it, and whom to tell of resolved's
// announcements. Shared between the connection's thread, which reads every message, and the caller.
class Watcher {
public:
    explicit Watcher(std::function<void(ResolvedLinks::Announcement)> announced) : announced_(std::move(announced)) {}

    // The bus's answer to a question asked after the watch began; an owner change the bus told
    // meanwhile is newer.
    void ownerAsked(std::string owner) {
        std::lock_guard lock(mutex_);
        if (!told_) owner_ = std::move(owner);
    }

    void ownerTold(const char* owner) {
        std::lock_guard lock(mutex_);
        told_ = true;
        owner_ = owner;
        if (*owner && announced_) announced_(ResolvedLinks::Announcement::resolvedCame);
    }

    void propertiesChanged(const char* sender) {
        std::lock_guard lock(mutex_);
        if (!owner_.empty() && owner_ == sender && announced_) announced_(ResolvedLinks::Announcement::serversChanged);
    }

    // Tells no one from now on, and lets go of what telling held, whenever GLib lets go of this.
    void detach() {
        std::lock_guard lock(mutex_);
        announced_ = nullptr;
    }

private:
    std::function<void(ResolvedLinks::Announcement)> announced_;
    std::mutex mutex_;
    std::string owner_;  // a unique name such as ":1.5", empty while nobody holds the name
    bool told_ = false;
};

// What a filter holds. GLib releases it in the context the filter was added in, once the connection
// is gone.
struct FilterData {
    std::shared_ptr<Watcher> watcher;
    int* held = nullptr;  // the filters not released yet
};

// Runs on the connection's own thread for every message that arrives, before any dispatch: it only
// compares strings. The sender of a message is set by the bus and cannot be forged, and the bus
// speaks for itself as "org.freedesktop.DBus"; a signal sent to this connection alone passes every
// match rule, so each is checked here.
GDBusMessage* filterAnnouncements(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    auto& watcher = *static_cast<FilterData*>(data)->watcher;
    const char* member = g_dbus_message_get_member(message);
    const char* sender = g_dbus_message_get_sender(message);
    GVariant* body = g_dbus_message_get_body(message);
    if (g_strcmp0(member, "NameOwnerChanged") == 0) {
        if (g_strcmp0(sender, busName) != 0 || g_strcmp0(g_dbus_message_get_path(message), busPath) != 0 || !body ||
            !g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)")))
            return message;
        const char* name = nullptr;
        const char* owner = nullptr;
        g_variant_get(body, "(&s&s&s)", &name, nullptr, &owner);
        if (g_strcmp0(name, service) == 0) watcher.ownerTold(owner);
    } else if (g_strcmp0(member, "PropertiesChanged") == 0 &&
               g_strcmp0(g_dbus_message_get_path(message), managerPath) == 0 &&
               g_strcmp0(g_dbus_message_get_interface(message), propertiesInterface) == 0 && body &&
               g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
        const char* interface = nullptr;
        g_variant_get_child(body, 0, "&s", &interface);
        if (g_strcmp0(interface, manager) == 0) watcher.propertiesChanged(sender);
    }
    return message;
}

}  // namespace

// The connection and the context it was made in. GLib hands every source of the connection (its
// "closed" notice, a filter's release) to that context, and the connection and the context hold
// each other until those sources run: so the context is run once more when the connection goes,
// until the connection and its filters are gone, and nothing of either stays. The connection may
// end on its own thread, after which its filters' releases still come.
struct ResolvedLinks::Bus {
    Bus() : context(g_main_context_new()) {}
    ~Bus() {
        if (connection) {
            struct Finalized {
                std::atomic<bool> done = false;
                GMainContext* context = nullptr;
            };
            for (const auto& watcher : watchers) watcher->detach();
            // The notice may come from the connection's thread, and holds what it writes.
            auto finalized = std::make_shared<Finalized>();
            finalized->context = context;
            g_object_weak_ref(
                G_OBJECT(connection),
                [](gpointer data, GObject*) {
                    std::unique_ptr<std::shared_ptr<Finalized>> held(static_cast<std::shared_ptr<Finalized>*>(data));
                    (*held)->done = true;
                    g_main_context_wakeup((*held)->context);
                },
                std::make_unique<std::shared_ptr<Finalized>>(finalized).release());
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
            // A connection GLib kept beyond the deadline would keep the context with it; the
            // process goes on all the same.
            (void)iterateUntil(context, closeDeadlineMs, [&] { return finalized->done.load() && filtersHeld == 0; });
        }
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_unref(context);
    }
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Connecting includes the bus's authentication, which has no deadline of its own: it runs on
    // the context, cancelled when the deadline passes.
    bool open(const std::string& address) {
        g_main_context_push_thread_default(context);
        GCancellable* cancellable = g_cancellable_new();
        struct Outcome {
            bool done = false;
            GDBusConnection* connection = nullptr;
        } outcome;
        g_dbus_connection_new_for_address(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, cancellable,
            [](GObject*, GAsyncResult* result, gpointer data) {
                auto* outcome = static_cast<Outcome*>(data);
                outcome->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
                outcome->done = true;
            },
            &outcome);
        iterateUntil(
            context, connectDeadlineMs, [&] { return outcome.done; }, cancellable);
        g_object_unref(cancellable);
        g_main_context_pop_thread_default(context);
        connection = outcome.connection;
        return connection != nullptr;
    }

    GMainContext* context = nullptr;
    GDBusConnection* connection = nullptr;
    std::vector<std::shared_ptr<Watcher>> watchers;
    int filtersHeld = 0;  // written on this object's thread only: the releases run in its context
};

namespace {

GVariant* addressArray(const std::vector<IPAddress>& servers) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iay)"));
    for (const auto& server : servers) {
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, server.bytes.data(), server.size(), sizeof(guint8));
        g_variant_builder_add(&builder, "(i@ay)", server.family, bytes);
    }
    return g_variant_builder_end(&builder);
}

}  // namespace

ResolvedLinks::ResolvedLinks(std::unique_ptr<Bus> bus) : bus_(std::move(bus)) {}
ResolvedLinks::ResolvedLinks(ResolvedLinks&&) noexcept = default;
ResolvedLinks& ResolvedLinks::operator=(ResolvedLinks&&) noexcept = default;
ResolvedLinks::~ResolvedLinks() = default;

std::optional<ResolvedLinks> ResolvedLinks::connectToBus(const std::filesystem::path& systemRoot) {
    const auto socket = files::resolve(systemRoot, "/run/dbus/system_bus_socket");
    if (!files::lstatIfPresent(socket)) return std::nullopt;
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    const std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    auto bus = std::make_unique<Bus>();
    if (!bus->open(address)) return std::nullopt;
    return ResolvedLinks(std::move(bus));
}

std::optional<ResolvedLinks> ResolvedLinks::connect(const std::filesystem::path& systemRoot) {
    auto links = connectToBus(systemRoot);
    // A resolved that is not running stays so: nothing here starts it.
    if (!links || !links->running()) return std::nullopt;
    return links;
}

bool ResolvedLinks::running() const {
    auto owned = askBus(bus_->connection, "NameHasOwner", g_variant_new("(s)", service), "(b)");
    gboolean running = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &running);
    return running;
}

bool ResolvedLinks::setDNS(int link, const std::vector<IPAddress>& servers) const {
    return call(bus_->connection, managerPath, manager, "SetLinkDNS",
                g_variant_new("(i@a(iay))", link, addressArray(servers)), nullptr) != nullptr;
}

bool ResolvedLinks::setDomains(int link, const std::vector<Domain>& domains) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sb)"));
    for (const auto& domain : domains)
        g_variant_builder_add(&builder, "(sb)", domain.name.c_str(), domain.routingOnly ? TRUE : FALSE);
    return call(bus_->connection, managerPath, manager, "SetLinkDomains", g_variant_new("(ia(sb))", link, &builder),
                nullptr) != nullptr;
}

bool ResolvedLinks::setDefaultRoute(int link, bool enabled) const {
    return call(bus_->connection, managerPath, manager, "SetLinkDefaultRoute",
                g_variant_new("(ib)", link, enabled ? TRUE : FALSE), nullptr) != nullptr;
}

bool ResolvedLinks::revert(int link) const {
    return call(bus_->connection, managerPath, manager, "RevertLink", g_variant_new("(i)", link), nullptr) != nullptr;
}

namespace {

// The addresses of a server list of resolved's: "a(iay)" of a link, or the manager's "a(iiay)" where
// each entry names its link first. An entry of another kind than an address is reported, so a list
// with it is never taken for the tunnel's alone.
std::optional<std::vector<IPAddress>> addresses(GVariant* servers) {
    const bool withLinks = g_variant_is_of_type(servers, G_VARIANT_TYPE("a(iiay)"));
    if (!withLinks && !g_variant_is_of_type(servers, G_VARIANT_TYPE("a(iay)"))) return std::nullopt;
    std::vector<IPAddress> result;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, servers);
    while (Variant entry{g_variant_iter_next_value(&iterator)}) {
        gint32 family = 0;
        Variant bytes(g_variant_get_child_value(entry.get(), withLinks ? 2 : 1));
        g_variant_get_child(entry.get(), withLinks ? 1 : 0, "i", &family);
        gsize size = 0;
        const auto* data =
            static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes.get(), &size, sizeof(guint8)));
        result.push_back(IPAddress::fromBytes(family, data, size).value_or(IPAddress{}));
    }
    return result;
}

}  // namespace

std::optional<std::vector<IPAddress>> ResolvedLinks::dns(int link) const {
    auto path = call(bus_->connection, managerPath, manager, "GetLink", g_variant_new("(i)", link), "(o)");
    if (!path) return std::nullopt;
    const char* object = nullptr;
    g_variant_get(path.get(), "(&o)", &object);
    auto value = call(bus_->connection, object, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.resolve1.Link", "DNS"), "(v)");
    if (!value) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(value.get(), "(v)", &boxed);
    Variant servers(boxed);
    if (!g_variant_is_of_type(servers.get(), G_VARIANT_TYPE("a(iay)"))) return std::nullopt;
    return addresses(servers.get());
}

std::optional<std::vector<IPAddress>> ResolvedLinks::servers() const {
    auto all = call(bus_->connection, managerPath, "org.freedesktop.DBus.Properties", "GetAll",
                    g_variant_new("(s)", manager), "(a{sv})");
    if (!all) return std::nullopt;
    Variant properties(g_variant_get_child_value(all.get(), 0));
    std::vector<IPAddress> result;
    // The servers have long been told; fallbacks came later, and a resolved without them has none.
    for (const char* name : {"DNS", "FallbackDNS"}) {
        Variant list(g_variant_lookup_value(properties.get(), name, G_VARIANT_TYPE("a(iiay)")));
        if (!list && name == std::string_view("FallbackDNS")) continue;
        auto listed = list ? addresses(list.get()) : std::nullopt;
        // An entry that is no address leaves the servers unknown.
        if (!listed || std::ranges::find(*listed, IPAddress{}) != listed->end()) return std::nullopt;
        result.insert(result.end(), listed->begin(), listed->end());
    }
    return result;
}

std::optional<std::vector<ResolvedLinks::LinkDomain>> ResolvedLinks::domains() const {
    auto value = call(bus_->connection, managerPath, propertiesInterface, "Get",
                      g_variant_new("(ss)", manager, "Domains"), "(v)");
    if (!value) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(value.get(), "(v)", &boxed);
    Variant list(boxed);
    if (!g_variant_is_of_type(list.get(), G_VARIANT_TYPE("a(isb)"))) return std::nullopt;
    std::vector<LinkDomain> result;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, list.get());
    gint32 link = 0;
    const char* name = nullptr;
    gboolean routingOnly = FALSE;
    while (g_variant_iter_next(&iterator, "(i&sb)", &link, &name, &routingOnly))
        result.push_back({link, {name, routingOnly != FALSE}});
    return result;
}

bool ResolvedLinks::watch(std::function<void(Announcement)> announced) const {
    auto watcher = std::make_shared<Watcher>(std::move(announced));
    // The filter's release runs in the thread's default context at the time of adding: ours, which
    // runs when the connection goes. Set before the matches, so that nothing the bus passes on
    // after them is missed.
    g_main_context_push_thread_default(bus_->context);
    bus_->watchers.push_back(watcher);
    ++bus_->filtersHeld;
    g_dbus_connection_add_filter(bus_->connection, filterAnnouncements,
                                 std::make_unique<FilterData>(FilterData{watcher, &bus_->filtersHeld}).release(),
                                 [](gpointer data) {
                                     std::unique_ptr<FilterData> held(static_cast<FilterData*>(data));
                                     --*held->held;
                                 });
    g_main_context_pop_thread_default(bus_->context);
    const std::string properties = std::string("type='signal',sender='") + service + "',interface='" +
                                   propertiesInterface + "',member='PropertiesChanged',path='" + managerPath +
                                   "',arg0='" + manager + "'";
    const std::string owner = std::string("type='signal',sender='") + busName + "',interface='" + busName +
                              "',member='NameOwnerChanged',path='" + busPath + "',arg0='" + service + "'";
    for (const auto& rule : {properties, owner})
        if (!askBus(bus_->connection, "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr)) return false;
    auto current = askBus(bus_->connection, "GetNameOwner", g_variant_new("(s)", service), "(s)");
    const char* name = "";
    if (current) g_variant_get(current.get(), "(&s)", &name);
    watcher->ownerAsked(name);
    return true;
}

}  // namespace velora::netconfig
