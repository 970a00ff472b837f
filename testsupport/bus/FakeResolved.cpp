#include "testsupport/bus/FakeResolved.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <sys/socket.h>

#include <condition_variable>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace velora::testing {
namespace {

constexpr const char* managerXml =
    "<node><interface name='org.freedesktop.resolve1.Manager'>"
    "<method name='SetLinkDNS'><arg type='i' direction='in'/><arg type='a(iay)' direction='in'/></method>"
    "<method name='SetLinkDomains'><arg type='i' direction='in'/><arg type='a(sb)' direction='in'/></method>"
    "<method name='SetLinkDefaultRoute'><arg type='i' direction='in'/><arg type='b' direction='in'/></method>"
    "<method name='RevertLink'><arg type='i' direction='in'/></method>"
    "<method name='GetLink'><arg type='i' direction='in'/><arg type='o' direction='out'/></method>"
    "<property name='DNS' type='a(iiay)' access='read'/>"
    "<property name='FallbackDNS' type='a(iiay)' access='read'/>"
    "<property name='Domains' type='a(isb)' access='read'/>"
    "</interface></node>";
constexpr const char* linkXml =
    "<node><interface name='org.freedesktop.resolve1.Link'>"
    "<property name='DNS' type='a(iay)' access='read'/></interface></node>";

std::string linkPath(int link) {
    return "/org/freedesktop/resolve1/link/_3" + std::to_string(link);
}

std::string serverText(gint32 family, GVariant* bytes) {
    gsize size = 0;
    const void* data = g_variant_get_fixed_array(bytes, &size, 1);
    char text[INET6_ADDRSTRLEN] = "?";
    if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
        inet_ntop(family, data, text, sizeof text);
    return std::to_string(family) + ":" + text;
}

// "2:10.77.0.1" as the family and the address's bytes.
std::pair<int, GVariant*> serverBytes(const std::string& server) {
    const int family = std::stoi(server.substr(0, server.find(':')));
    unsigned char bytes[16] = {};
    inet_pton(family, server.substr(server.find(':') + 1).c_str(), bytes);
    return {family, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes, family == AF_INET ? 4 : 16, 1)};
}

GVariant* serverArray(const std::vector<std::string>& servers) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iay)"));
    for (const auto& server : servers) {
        auto [family, bytes] = serverBytes(server);
        g_variant_builder_add(&builder, "(i@ay)", family, bytes);
    }
    return g_variant_builder_end(&builder);
}

// The manager's form: each server with the link it belongs to, 0 for the global ones.
GVariant* managerServerArray(const std::map<int, std::vector<std::string>>& servers) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& [link, list] : servers) {
        for (const auto& server : list) {
            auto [family, bytes] = serverBytes(server);
            g_variant_builder_add(&builder, "(ii@ay)", link, family, bytes);
        }
    }
    return g_variant_builder_end(&builder);
}

// The system root whose bus `bus` is (systemBusBelow), if it is one.
std::optional<std::filesystem::path> rootOf(const PrivateBus& bus) {
    constexpr std::string_view scheme = "unix:path=";
    constexpr std::string_view socket = "/run/dbus/system_bus_socket";
    std::string_view address = bus.address();
    if (!address.starts_with(scheme)) return std::nullopt;
    address.remove_prefix(scheme.size());
    address = address.substr(0, address.find(','));
    if (!address.ends_with(socket)) return std::nullopt;
    address.remove_suffix(socket.size());
    return std::filesystem::path(address);
}

}  // namespace

std::unique_ptr<PrivateBus> systemBusBelow(const std::filesystem::path& systemRoot, const BusLimits& limits) {
    const auto socket = systemRoot / "run/dbus/system_bus_socket";
    std::filesystem::create_directories(socket.parent_path());
    const auto configuration = systemRoot / "run/dbus/test-system-bus.conf";
    std::ofstream(configuration) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\""
                                    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                    "<busconfig><type>system</type><listen>unix:path="
                                 << socket.string()
                                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                    "<allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
                                    "<allow receive_sender=\"*\"/></policy>"
                                 << "<limit name=\"max_incoming_bytes\">" << limits.incomingBytes << "</limit>"
                                 << "<limit name=\"max_outgoing_bytes\">" << limits.outgoingBytes << "</limit>"
                                 << "<limit name=\"max_message_size\">" << limits.messageBytes << "</limit>"
                                 << "<limit name=\"max_incomplete_connections\">" << limits.incompleteConnections
                                 << "</limit>"
                                 << "</busconfig>\n";
    auto bus = std::make_unique<PrivateBus>(configuration);
    std::filesystem::permissions(socket, std::filesystem::perms(0666));
    return bus;
}

// The service's side, on its thread.
struct FakeResolvedHandler {
    static GDBusMessage* arrived(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
        if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
            auto& arrivals = **static_cast<std::shared_ptr<FakeResolved::Arrivals>*>(data);
            const char* member = g_dbus_message_get_member(message);
            std::lock_guard lock(arrivals.mutex);
            ++arrivals.counts[member ? member : ""];
        }
        return message;
    }

    static void method(GDBusConnection* connection, const char*, const char*, const char*, const char* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* fake = static_cast<FakeResolved*>(data);
        if (fake->holds(invocation)) return;
        gint32 link = 0;
        g_variant_get_child(parameters, 0, "i", &link);
        std::string call = std::string(method) + " " + std::to_string(link);
        std::vector<std::string> servers;
        std::vector<std::pair<std::string, bool>> domains;
        const std::string name = method;
        if (name == "SetLinkDNS") {
            GVariant* list = g_variant_get_child_value(parameters, 1);
            for (gsize i = 0; i < g_variant_n_children(list); ++i) {
                gint32 family = 0;
                GVariant* bytes = nullptr;
                g_variant_get_child(list, i, "(i@ay)", &family, &bytes);
                servers.push_back(serverText(family, bytes));
                call += " " + servers.back();
                g_variant_unref(bytes);
            }
            g_variant_unref(list);
        } else if (name == "SetLinkDomains") {
            GVariant* list = g_variant_get_child_value(parameters, 1);
            for (gsize i = 0; i < g_variant_n_children(list); ++i) {
                const char* domain = nullptr;
                gboolean routing = FALSE;
                g_variant_get_child(list, i, "(&sb)", &domain, &routing);
                call += std::string(" ") + domain + (routing ? ":routing" : ":search");
                domains.emplace_back(domain, routing != FALSE);
            }
            g_variant_unref(list);
        }
        gboolean defaultRoute = FALSE;
        if (name == "SetLinkDefaultRoute") {
            g_variant_get_child(parameters, 1, "b", &defaultRoute);
            call += defaultRoute ? " true" : " false";
        }
        bool refused = false;
        bool exportLink = false;
        {
            std::lock_guard lock(fake->mutex_);
            if (name != "GetLink") fake->calls_.push_back(call);
            refused = fake->refused_.contains(name);
            if (!refused && name == "SetLinkDNS") fake->dns_[link] = servers;
            if (!refused && name == "SetLinkDomains") fake->domains_[link] = domains;
            if (!refused && name == "SetLinkDefaultRoute") fake->defaultRoute_[link] = defaultRoute != FALSE;
            if (!refused && name == "RevertLink") {
                fake->dns_.erase(link);
                fake->domains_.erase(link);
                fake->defaultRoute_.erase(link);
            }
            exportLink = name == "GetLink" && fake->exported_.insert(link).second;
        }
        if (refused) {
            g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                       "refused by the test");
            return;
        }
        if (name != "GetLink") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            bool announce = false;
            {
                std::lock_guard lock(fake->mutex_);
                announce = fake->announceCalls_;
            }
            if (announce && (name == "SetLinkDNS" || name == "RevertLink"))
                fake->announce();
            else if (announce)
                fake->writeResolvConf();
            return;
        }
        if (exportLink) {
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(linkXml, nullptr);
            static const GDBusInterfaceVTable vtable = {nullptr, property, nullptr, {}};
            const guint registration = g_dbus_connection_register_object(
                connection, linkPath(link).c_str(), node->interfaces[0], &vtable,
                std::make_unique<std::pair<FakeResolved*, int>>(fake, link).release(),
                [](gpointer pair) {
                    std::unique_ptr<std::pair<FakeResolved*, int>>(static_cast<std::pair<FakeResolved*, int>*>(pair));
                },
                nullptr);
            if (registration != 0) fake->linkRegistrations_.push_back(registration);
            g_dbus_node_info_unref(node);
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", linkPath(link).c_str()));
    }

    static GVariant* managerProperty(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError** error, gpointer data) {
        auto* fake = static_cast<FakeResolved*>(data);
        fake->waitWhileStalled("GetAll");
        if (std::string(name) == "DNS") {
            std::chrono::milliseconds delay;
            {
                std::lock_guard lock(fake->mutex_);
                delay = fake->readDelay_;
            }
            std::this_thread::sleep_for(delay);
        }
        std::lock_guard lock(fake->mutex_);
        if (std::string(name) == "DNS") ++fake->serverReads_;
        if (fake->refused_.contains("GetAll")) {
            g_set_error_literal(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED, "refused by the test");
            return nullptr;
        }
        if (std::string(name) == "FallbackDNS") return managerServerArray({{0, fake->fallback_}});
        if (std::string(name) == "Domains") {
            GVariantBuilder builder;
            g_variant_builder_init(&builder, G_VARIANT_TYPE("a(isb)"));
            for (const auto& [link, list] : fake->domains_)
                for (const auto& [domain, routing] : list)
                    g_variant_builder_add(&builder, "(isb)", link, domain.c_str(), routing ? TRUE : FALSE);
            return g_variant_builder_end(&builder);
        }
        return managerServerArray(fake->dns_);
    }

    static GVariant* property(GDBusConnection*, const char*, const char*, const char*, const char*, GError**,
                              gpointer data) {
        auto [fake, link] = *static_cast<std::pair<FakeResolved*, int>*>(data);
        fake->waitWhileStalled("Get");
        return serverArray(fake->linkDNS(link));
    }
};

FakeResolved::FakeResolved(const std::filesystem::path& systemRoot, const BusLimits& limits)
    : ownBus_(systemBusBelow(systemRoot, limits)),
      bus_(ownBus_.get()),
      context_(g_main_context_new()),
      root_(systemRoot) {
    writeResolvConf();
    start();
}

FakeResolved::FakeResolved(const PrivateBus& bus, std::map<int, std::vector<std::string>> links,
                           std::set<std::string> stalled)
    : bus_(&bus),
      context_(g_main_context_new()),
      root_(rootOf(bus)),
      stalled_(std::move(stalled)),
      dns_(std::move(links)) {
    // Before it takes its name, so that nothing an answer of its announces writes the file meanwhile.
    writeResolvConf();
    start();
}

void FakeResolved::start() {
    std::mutex startMutex;
    std::condition_variable started;
    thread_ = std::thread([this, &startMutex, &started] {
        g_main_context_push_thread_default(context_);
        GDBusConnection* connection = bus_->connect();
        connection_ = connection;
        const guint arrivals = g_dbus_connection_add_filter(
            connection, FakeResolvedHandler::arrived, std::make_unique<std::shared_ptr<Arrivals>>(arrivals_).release(),
            [](gpointer counted) {
                std::unique_ptr<std::shared_ptr<Arrivals>>(static_cast<std::shared_ptr<Arrivals>*>(counted));
            });
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(managerXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            FakeResolvedHandler::method, FakeResolvedHandler::managerProperty, nullptr, {}};
        g_dbus_connection_register_object(connection, "/org/freedesktop/resolve1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "RequestName",
                                                      g_variant_new("(su)", "org.freedesktop.resolve1", 4u), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) g_variant_unref(reply);
        {
            std::lock_guard lock(startMutex);
            ready_ = true;
        }
        started.notify_one();
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stop_) break;
            }
            g_main_context_iteration(context_, TRUE);
        }
        for (GDBusMethodInvocation* invocation : held_) g_object_unref(invocation);
        held_.clear();
        // A registration's and a filter's data are freed from this context, so they go before the
        // last drain.
        for (const guint registration : linkRegistrations_)
            g_dbus_connection_unregister_object(connection, registration);
        g_dbus_connection_remove_filter(connection, arrivals);
        g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
    });
    std::unique_lock lock(startMutex);
    started.wait(lock, [this] { return ready_; });
}

FakeResolved::~FakeResolved() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    answering_.notify_all();
    g_main_context_wakeup(context_);
    thread_.join();
    g_main_context_unref(context_);
}

void FakeResolved::waitWhileStalled(const std::string& method) {
    std::unique_lock lock(mutex_);
    if (stalled_.contains("*") || stalled_.contains(method)) ++heldCounts_[method];
    answering_.wait(lock, [&] { return !(stalled_.contains("*") || stalled_.contains(method)) || stop_; });
}

bool FakeResolved::holds(GDBusMethodInvocation* invocation) {
    const std::string method = g_dbus_method_invocation_get_method_name(invocation);
    std::lock_guard lock(mutex_);
    if (stop_ || !(stalled_.contains("*") || stalled_.contains(method))) return false;
    ++heldCounts_[method];
    held_.push_back(invocation);
    return true;
}

int FakeResolved::held(const std::string& method) const {
    std::lock_guard lock(mutex_);
    const auto found = heldCounts_.find(method);
    return found == heldCounts_.end() ? 0 : found->second;
}

void FakeResolved::answerLate(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    readDelay_ = delay;
}

int FakeResolved::asked(const std::string& method) const {
    std::lock_guard lock(arrivals_->mutex);
    const auto found = arrivals_->counts.find(method);
    return found == arrivals_->counts.end() ? 0 : found->second;
}

void FakeResolved::answerHeld() {
    for (GDBusMethodInvocation* invocation : std::exchange(held_, {}))
        FakeResolvedHandler::method(g_dbus_method_invocation_get_connection(invocation), nullptr, nullptr, nullptr,
                                    g_dbus_method_invocation_get_method_name(invocation),
                                    g_dbus_method_invocation_get_parameters(invocation), invocation, this);
}

void FakeResolved::stall(std::set<std::string> methods) {
    std::lock_guard lock(mutex_);
    stalled_ = std::move(methods);
}

void FakeResolved::answer() {
    {
        std::lock_guard lock(mutex_);
        stalled_.clear();
    }
    answering_.notify_all();
    // The held calls are answered on the service's thread, in the order they came.
    g_main_context_invoke(
        context_,
        [](gpointer fake) {
            static_cast<FakeResolved*>(fake)->answerHeld();
            return G_SOURCE_REMOVE;
        },
        this);
}

std::vector<std::string> FakeResolved::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeResolved::linkDNS(int link) const {
    std::lock_guard lock(mutex_);
    auto found = dns_.find(link);
    return found == dns_.end() ? std::vector<std::string>{} : found->second;
}

void FakeResolved::setLinkDNS(int link, std::vector<std::string> servers) {
    {
        std::lock_guard lock(mutex_);
        dns_[link] = std::move(servers);
    }
    announce();
}

void FakeResolved::setFallbackDNS(std::vector<std::string> servers) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(servers);
}

int FakeResolved::changesAnnounced() const {
    std::lock_guard lock(mutex_);
    return announced_;
}

namespace {

// A server's text in a link's state, as resolved writes it: an IPv6 link-local one with its link.
std::string stateText(int link, const std::string& server) {
    const std::string address = server.substr(server.find(':') + 1);
    return address.starts_with("fe80:") ? address + "%" + std::to_string(link) : address;
}

// Writes `text` to `file` whole, replacing it, as resolved does.
void replaceWith(const std::filesystem::path& file, const std::string& text) {
    const auto written = file.parent_path() / ("." + file.filename().string() + ".new");
    std::ofstream(written) << text;
    std::filesystem::permissions(written, std::filesystem::perms(0644));
    std::filesystem::rename(written, file);
}

}  // namespace

void FakeResolved::writeResolvConf() {
    if (!root_) return;
    // By one thread at a time (the test's, the service's), each with the servers as they are then.
    std::lock_guard writing(fileMutex_);
    {
        std::lock_guard lock(mutex_);
        if (!writeFiles_) return;
    }
    std::string text =
        "# This is /run/systemd/resolve/resolv.conf managed by man:systemd-resolved(8).\n# Do not edit.\n\n";
    std::map<int, std::string> states;
    {
        std::lock_guard lock(mutex_);
        // A link with routing domains only is no default route, unless told so or it routes "~.".
        const auto defaultRoute = [&](int link) {
            if (link == 0) return true;
            if (const auto told = defaultRoute_.find(link); told != defaultRoute_.end()) return told->second;
            const auto domains = domains_.find(link);
            if (domains == domains_.end()) return true;
            bool routingOnly = false;
            for (const auto& [name, routing] : domains->second) {
                if (routing && name == ".") return true;
                routingOnly = routingOnly || routing;
            }
            return !routingOnly;
        };
        // The global servers and each default route's, or the fallback ones when there are none; a
        // note after the third, which the C library's resolver reads no further than.
        std::vector<std::string> servers;
        for (const auto& [link, list] : dns_)
            if (defaultRoute(link)) servers.insert(servers.end(), list.begin(), list.end());
        if (servers.empty()) servers = fallback_;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (i == 3) text += "# Too many DNS servers configured, the following entries may be ignored.\n";
            text += "nameserver " + servers[i].substr(servers[i].find(':') + 1) + "\n";
        }
        // Each link given settings: what resolved 252 saves of them.
        std::set<int> links;
        for (const auto& [link, list] : dns_)
            if (link != 0 && !list.empty()) links.insert(link);
        for (const auto& [link, list] : domains_)
            if (!list.empty()) links.insert(link);
        for (const auto& [link, told] : defaultRoute_) links.insert(link);
        for (const int link : links) {
            std::string state = "# This is private data. Do not parse.\nLLMNR=yes\nMDNS=no\n";
            if (const auto told = defaultRoute_.find(link); told != defaultRoute_.end())
                state += std::string("DEFAULT_ROUTE=") + (told->second ? "yes" : "no") + "\n";
            if (const auto list = dns_.find(link); list != dns_.end() && !list->second.empty()) {
                state += "SERVERS=";
                for (std::size_t i = 0; i < list->second.size(); ++i)
                    state += (i ? " " : "") + stateText(link, list->second[i]);
                state += "\n";
            }
            if (const auto list = domains_.find(link); list != domains_.end() && !list->second.empty()) {
                state += "DOMAINS=";
                for (std::size_t i = 0; i < list->second.size(); ++i)
                    state += (i ? " " : "") + std::string(list->second[i].second ? "~" : "") + list->second[i].first;
                state += "\n";
            }
            states[link] = std::move(state);
        }
    }
    text += "search .\n";
    const auto folder = *root_ / "run/systemd/resolve";
    std::filesystem::create_directories(folder / "netif");
    for (const auto& [link, state] : states) replaceWith(folder / "netif" / std::to_string(link), state);
    for (const int link : statesWritten_)
        if (!states.contains(link)) std::filesystem::remove(folder / "netif" / std::to_string(link));
    statesWritten_.clear();
    for (const auto& [link, state] : states) statesWritten_.insert(link);
    replaceWith(folder / "resolv.conf", text);
}

void FakeResolved::announce() {
    writeResolvConf();
    GVariant* servers = nullptr;
    {
        std::lock_guard lock(mutex_);
        servers = managerServerArray(dns_);
        ++announced_;
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "DNS", servers);
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/resolve1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
        g_variant_new("(sa{sv}as)", "org.freedesktop.resolve1.Manager", &changed, nullptr), nullptr);
}

void FakeResolved::setLinkDomains(int link, std::vector<std::pair<std::string, bool>> domains) {
    {
        std::lock_guard lock(mutex_);
        domains_[link] = std::move(domains);
    }
    writeResolvConf();
}

void FakeResolved::setLinkDefaultRoute(int link, bool enabled) {
    {
        std::lock_guard lock(mutex_);
        defaultRoute_[link] = enabled;
    }
    writeResolvConf();
}

int FakeResolved::serverReads() const {
    std::lock_guard lock(mutex_);
    return serverReads_;
}

void FakeResolved::refuse(const std::string& method) {
    std::lock_guard lock(mutex_);
    refused_.insert(method);
}

void FakeResolved::announceCalls(bool announce) {
    std::lock_guard lock(mutex_);
    announceCalls_ = announce;
}

void FakeResolved::writeFiles(bool write) {
    std::lock_guard lock(mutex_);
    writeFiles_ = write;
}

void FakeResolved::answerAgain(const std::string& method) {
    std::lock_guard lock(mutex_);
    refused_.erase(method);
}

}  // namespace velora::testing
