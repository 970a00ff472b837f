#include "platform/netconfig/ResolvedLinks.h"

#include <gio/gio.h>
#include <sys/socket.h>

#include <algorithm>
#include <string_view>

#include "platform/files/Files.h"

namespace velora::sysconfig {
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

// Connecting includes the bus's authentication, which has no deadline of its own: it runs on a
// context of this call's own, cancelled when the deadline passes.
GDBusConnection* connectWithDeadline(const std::string& address) {
    GMainContext* context = g_main_context_new();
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
    GSource* deadline = g_timeout_source_new(connectDeadlineMs);
    g_source_set_callback(
        deadline,
        [](gpointer data) {
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(deadline, context);
    while (!outcome.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome.connection;
}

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

void ResolvedLinks::Release::operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

std::optional<ResolvedLinks> ResolvedLinks::connect(const std::filesystem::path& systemRoot) {
    const auto socket = files::resolve(systemRoot, "/run/dbus/system_bus_socket");
    if (!files::lstatIfPresent(socket)) return std::nullopt;
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    const std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    GDBusConnection* connection = connectWithDeadline(address);
    if (!connection) return std::nullopt;
    ResolvedLinks links(connection);
    // Asked of the bus without starting anything: a resolved that is not running stays so.
    Variant owned(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", service),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, callDeadlineMs, nullptr,
                                              nullptr));
    gboolean running = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &running);
    if (!running) return std::nullopt;
    return links;
}

ResolvedLinks::~ResolvedLinks() = default;

bool ResolvedLinks::setDNS(int link, const std::vector<IPAddress>& servers) const {
    return call(connection_.get(), managerPath, manager, "SetLinkDNS",
                g_variant_new("(i@a(iay))", link, addressArray(servers)), nullptr) != nullptr;
}

bool ResolvedLinks::setDomains(int link, const std::vector<Domain>& domains) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sb)"));
    for (const auto& domain : domains)
        g_variant_builder_add(&builder, "(sb)", domain.name.c_str(), domain.routingOnly ? TRUE : FALSE);
    return call(connection_.get(), managerPath, manager, "SetLinkDomains", g_variant_new("(ia(sb))", link, &builder),
                nullptr) != nullptr;
}

bool ResolvedLinks::setDefaultRoute(int link, bool enabled) const {
    return call(connection_.get(), managerPath, manager, "SetLinkDefaultRoute",
                g_variant_new("(ib)", link, enabled ? TRUE : FALSE), nullptr) != nullptr;
}

bool ResolvedLinks::revert(int link) const {
    return call(connection_.get(), managerPath, manager, "RevertLink", g_variant_new("(i)", link), nullptr) != nullptr;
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
    auto path = call(connection_.get(), managerPath, manager, "GetLink", g_variant_new("(i)", link), "(o)");
    if (!path) return std::nullopt;
    const char* object = nullptr;
    g_variant_get(path.get(), "(&o)", &object);
    auto value = call(connection_.get(), object, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.resolve1.Link", "DNS"), "(v)");
    if (!value) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(value.get(), "(v)", &boxed);
    Variant servers(boxed);
    if (!g_variant_is_of_type(servers.get(), G_VARIANT_TYPE("a(iay)"))) return std::nullopt;
    return addresses(servers.get());
}

std::optional<std::vector<IPAddress>> ResolvedLinks::servers() const {
    auto all = call(connection_.get(), managerPath, "org.freedesktop.DBus.Properties", "GetAll",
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

bool ResolvedLinks::watchServers(std::function<void()> changed) const {
    // A filter runs on the connection's own thread, so no main loop needs to run for it; its data
    // is released once the connection can no longer call it. Set before the match, so that no
    // announcement the bus passes on is missed.
    g_dbus_connection_add_filter(
        connection_.get(),
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_SIGNAL &&
                g_strcmp0(g_dbus_message_get_member(message), "PropertiesChanged") == 0 &&
                g_strcmp0(g_dbus_message_get_path(message), managerPath) == 0)
                (*static_cast<std::function<void()>*>(data))();
            return message;
        },
        std::make_unique<std::function<void()>>(std::move(changed)).release(),
        [](gpointer data) { std::unique_ptr<std::function<void()>>(static_cast<std::function<void()>*>(data)); });
    // Only resolved's own announcements of its manager's properties reach this connection, which is
    // ours alone.
    const std::string rule = std::string("type='signal',sender='") + service +
                             "',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',path='" +
                             managerPath + "',arg0='" + manager + "'";
    return Variant(g_dbus_connection_call_sync(connection_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                               "org.freedesktop.DBus", "AddMatch", g_variant_new("(s)", rule.c_str()),
                                               nullptr, G_DBUS_CALL_FLAGS_NONE, callDeadlineMs, nullptr, nullptr)) !=
           nullptr;
}

}  // namespace velora::sysconfig
