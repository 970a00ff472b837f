/*
 * Sets and reads the per-link DNS settings of systemd-resolved over the system bus. connect()
 * hands out an object only when the bus socket exists, the connection is made in time and the
 * resolver's bus name has an owner. Every later method then makes blocking calls on that one
 * connection through call(). Errors, refusals and timeouts are not told apart: they come back as
 * false or nullopt.
 */
#include "platform/sysconfig/ResolvedLinks.h"

#include <gio/gio.h>
#include <sys/socket.h>

#include "platform/files/Files.h"

namespace velora::sysconfig {
namespace {

constexpr const char* service = "org.freedesktop.resolve1";
constexpr const char* managerPath = "/org/freedesktop/resolve1";
constexpr const char* manager = "org.freedesktop.resolve1.Manager";
// Applies to each call by itself, so dns(), which makes two, can block for about ten seconds.
constexpr int callDeadlineMs = 5000;
constexpr guint connectDeadlineMs = 5000;

// Drops the one reference a Variant owns. std::unique_ptr skips the deleter for null, so a failed
// call needs no special handling.
struct VariantRelease {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

// The reply's value, or none for an error or no answer in time. Takes `parameters` (floating).
Variant call(GDBusConnection* connection, const char* path, const char* interface, const char* method,
             GVariant* parameters, const char* replyType) {
    // Without a reply type any reply is accepted; with one, a reply of another type counts as an
    // error. A successful setter still returns a non-null empty tuple, which is why callers can
    // test for null. Auto-start is off so that a resolver stopped after connect() is not started
    // by a call.
    return Variant(g_dbus_connection_call_sync(connection, service, path, interface, method, parameters,
                                               replyType ? G_VARIANT_TYPE(replyType) : nullptr,
                                               G_DBUS_CALL_FLAGS_NO_AUTO_START, callDeadlineMs, nullptr, nullptr));
}

// Connecting includes the bus's authentication, which has no deadline of its own: it runs on a
// context of this call's own, cancelled when the deadline passes.
GDBusConnection* connectWithDeadline(const std::string& address) {
    // As the thread's default context it receives the completion callback of the asynchronous
    // connect, so the loop below runs only this work and none of the caller's own event sources.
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
            // Runs on success, failure and cancellation alike; on the last two the connection is
            // null. Since it writes to a local of the enclosing function, that function must not
            // return before `done` is set.
            auto* outcome = static_cast<Outcome*>(data);
            outcome->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            outcome->done = true;
        },
        &outcome);
    GSource* deadline = g_timeout_source_new(connectDeadlineMs);
    g_source_set_callback(
        deadline,
        [](gpointer data) {
            // Cancelling does not end the loop directly: it makes the connect finish with an
            // error, and its callback then sets `done`.
            g_cancellable_cancel(static_cast<GCancellable*>(data));
            return G_SOURCE_REMOVE;
        },
        cancellable, nullptr);
    g_source_attach(deadline, context);
    while (!outcome.done) g_main_context_iteration(context, TRUE);
    // Destroyed before the cancellable is released, because the source holds only a plain pointer
    // to it. This also works when the timer has already fired.
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return outcome.connection;
}

// Builds the resolver's list of (family, raw address bytes), so an IPv4 server is AF_INET with
// four bytes. The result is floating, and the g_variant_new call that embeds it takes it over.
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

// Closing needs the object alive, so the reference goes last. All calls wait for their reply, so
// no request is still queued here.
void ResolvedLinks::Release::operator()(GDBusConnection* connection) const {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
}

std::optional<ResolvedLinks> ResolvedLinks::connect(const std::filesystem::path& systemRoot) {
    const auto socket = files::resolve(systemRoot, "/run/dbus/system_bus_socket");
    // Without a socket there is no bus to ask, and the connect with its deadline is not even
    // tried.
    if (!files::lstatIfPresent(socket)) return std::nullopt;
    // Characters such as a comma or semicolon have a meaning in a D-Bus address, and the root's
    // path may contain them.
    char* escaped = g_dbus_address_escape_value(socket.c_str());
    const std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    GDBusConnection* connection = connectWithDeadline(address);
    if (!connection) return std::nullopt;
    // From here on the object owns the connection, so the early return below closes it too.
    ResolvedLinks links(connection);
    // Asked of the bus without starting anything: a resolved that is not running stays so.
    Variant owned(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", service),
                                              G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, callDeadlineMs, nullptr,
                                              nullptr));
    // Stays FALSE when the bus gives no answer, so a failed query is treated like a resolver that
    // is not running.
    gboolean running = FALSE;
    if (owned) g_variant_get(owned.get(), "(b)", &running);
    if (!running) return std::nullopt;
    return links;
}

ResolvedLinks::~ResolvedLinks() = default;

// Replaces the link's whole server list rather than adding to it. `link` is the interface index.
bool ResolvedLinks::setDNS(int link, const std::vector<IPAddress>& servers) const {
    return call(connection_.get(), managerPath, manager, "SetLinkDNS",
                g_variant_new("(i@a(iay))", link, addressArray(servers)), nullptr) != nullptr;
}

bool ResolvedLinks::setDomains(int link, const std::vector<Domain>& domains) const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(sb)"));
    for (const auto& domain : domains)
        g_variant_builder_add(&builder, "(sb)", domain.name.c_str(), domain.routingOnly ? TRUE : FALSE);
    // g_variant_new ends and clears the builder itself, so no separate g_variant_builder_end is
    // needed.
    return call(connection_.get(), managerPath, manager, "SetLinkDomains", g_variant_new("(ia(sb))", link, &builder),
                nullptr) != nullptr;
}

bool ResolvedLinks::setDefaultRoute(int link, bool enabled) const {
    return call(connection_.get(), managerPath, manager, "SetLinkDefaultRoute",
                g_variant_new("(ib)", link, enabled ? TRUE : FALSE), nullptr) != nullptr;
}

// Drops the link's settings in one step, including those made by setDNS, setDomains and
// setDefaultRoute.
bool ResolvedLinks::revert(int link) const {
    return call(connection_.get(), managerPath, manager, "RevertLink", g_variant_new("(i)", link), nullptr) != nullptr;
}

// Works in two steps: GetLink maps the interface index to an object path, then the DNS property is
// read from that object. An empty vector means the link has no servers, nullopt that they could
// not be read.
std::optional<std::vector<IPAddress>> ResolvedLinks::dns(int link) const {
    auto path = call(connection_.get(), managerPath, manager, "GetLink", g_variant_new("(i)", link), "(o)");
    if (!path) return std::nullopt;
    const char* object = nullptr;
    // "&o" borrows the string from `path`, which therefore has to stay alive until the second call
    // has been made.
    g_variant_get(path.get(), "(&o)", &object);
    auto value = call(connection_.get(), object, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", "org.freedesktop.resolve1.Link", "DNS"), "(v)");
    if (!value) return std::nullopt;
    GVariant* boxed = nullptr;
    g_variant_get(value.get(), "(v)", &boxed);
    Variant servers(boxed);
    // The "(v)" reply type says nothing about what is inside the variant, so its type is checked
    // before the iteration relies on it.
    if (!g_variant_is_of_type(servers.get(), G_VARIANT_TYPE("a(iay)"))) return std::nullopt;
    std::vector<IPAddress> result;
    GVariantIter iterator;
    g_variant_iter_init(&iterator, servers.get());
    gint32 family = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iterator, "(i@ay)", &family, &bytes)) {
        // Each step hands out a new reference to the bytes; this releases it at the end of the
        // loop body, after the address has been built.
        Variant owned(bytes);
        gsize size = 0;
        const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, sizeof(guint8)));
        // An entry of another kind than an address is reported, so a list with it is never taken
        // for the tunnel's alone.
        result.push_back(IPAddress::fromBytes(family, data, size).value_or(IPAddress{}));
    }
    return result;
}

}  // namespace velora::sysconfig
