#include "platform/netconfig/ResolvedLinks.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velora::netconfig {
namespace {

constexpr const char* service = "org.freedesktop.resolve1";
constexpr const char* managerPath = "/org/freedesktop/resolve1";
constexpr const char* manager = "org.freedesktop.resolve1.Manager";
constexpr const char* propertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* busName = "org.freedesktop.DBus";
constexpr const char* busPath = "/org/freedesktop/DBus";

using Message = SystemBus::Message;
using CallError = SystemBus::CallError;

// A reply that does not read as resolved's answers do counts as a refusal: it was an answer.
constexpr auto unreadable = failed(CallError::refused);

bool same(const char* a, const char* b) {
    return a && b && std::strcmp(a, b) == 0;
}

// Appends "a(iay)".
bool appendAddresses(sd_bus_message* message, const std::vector<IPAddress>& servers) {
    if (sd_bus_message_open_container(message, 'a', "(iay)") < 0) return false;
    for (const auto& server : servers) {
        if (sd_bus_message_open_container(message, 'r', "iay") < 0 ||
            sd_bus_message_append(message, "i", server.family) < 0 ||
            sd_bus_message_append_array(message, 'y', server.bytes.data(), server.size()) < 0 ||
            sd_bus_message_close_container(message) < 0)
            return false;
    }
    return sd_bus_message_close_container(message) >= 0;
}

// The addresses of a server list of resolved's, the message at its array: "a(iay)" of a link, or the
// manager's "a(iiay)" where each entry names its link first. An entry of another kind than an
// address is reported, so a list with it is never taken for the tunnel's alone.
std::optional<std::vector<IPAddress>> readAddresses(sd_bus_message* message, bool withLinks) {
    if (sd_bus_message_enter_container(message, 'a', withLinks ? "(iiay)" : "(iay)") <= 0) return std::nullopt;
    std::vector<IPAddress> result;
    for (;;) {
        const int entered = sd_bus_message_enter_container(message, 'r', withLinks ? "iiay" : "iay");
        if (entered < 0) return std::nullopt;
        if (entered == 0) break;
        int32_t link = 0;
        int32_t family = 0;
        const void* data = nullptr;
        size_t size = 0;
        if ((withLinks && sd_bus_message_read(message, "i", &link) < 0) ||
            sd_bus_message_read(message, "i", &family) < 0 ||
            sd_bus_message_read_array(message, 'y', &data, &size) < 0 || sd_bus_message_exit_container(message) < 0)
            return std::nullopt;
        result.push_back(
            IPAddress::fromBytes(family, static_cast<const std::uint8_t*>(data), size).value_or(IPAddress{}));
    }
    if (sd_bus_message_exit_container(message) < 0) return std::nullopt;
    return result;
}

}  // namespace

// The connection and what the watch knows: who holds resolved's name, as the bus told it last.
struct ResolvedLinks::State {
    SystemBus bus;
    std::string owner;  // a unique name such as ":1.5", empty while nobody holds the name
    std::function<void(Announcement)> announced;

    void ownerIs(std::string now) {
        if (now == owner) return;
        owner = std::move(now);
        if (announced) announced(owner.empty() ? Announcement::serversChanged : Announcement::resolvedCame);
    }

    // Every signal the connection receives, with only its header read. The sender of a message is
    // set by the bus and cannot be forged, and the bus speaks for itself as "org.freedesktop.DBus";
    // a signal sent to this connection alone passes every match rule, so each is checked here, and
    // the body of nobody's but the bus's is read.
    void signal(sd_bus_message* message) {
        const char* sender = sd_bus_message_get_sender(message);
        if (sd_bus_message_is_signal(message, busName, "NameOwnerChanged") > 0) {
            if (!same(sender, busName) || !same(sd_bus_message_get_path(message), busPath) ||
                sd_bus_message_has_signature(message, "sss") <= 0)
                return;
            const char* name = nullptr;
            const char* before = nullptr;
            const char* after = nullptr;
            if (sd_bus_message_read(message, "sss", &name, &before, &after) >= 0 && same(name, service)) ownerIs(after);
        } else if (sd_bus_message_is_signal(message, propertiesInterface, "PropertiesChanged") > 0) {
            if (same(sender, owner.c_str()) && same(sd_bus_message_get_path(message), managerPath) && announced)
                announced(Announcement::serversChanged);
        }
    }

    Outcome<Message, CallError> call(const char* path, const char* interface, const char* method,
                                     const std::function<bool(sd_bus_message*)>& arguments, Deadline deadline,
                                     const char* destination = service) const {
        auto message = bus.methodCall(destination, path, interface, method);
        if (message && arguments && !arguments(message.get())) message.reset();
        return bus.call(std::move(message), deadline);
    }

    // A property of resolved's, the reply at its value's contents of `type`.
    Outcome<Message, CallError> property(const char* path, const char* interface, const char* name, const char* type,
                                         Deadline deadline) const {
        auto reply = call(
            path, propertiesInterface, "Get",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name) >= 0; }, deadline);
        if (reply && sd_bus_message_enter_container(reply->get(), 'v', type) <= 0) return unreadable;
        return reply;
    }
};

ResolvedLinks::ResolvedLinks(std::unique_ptr<State> state) : state_(std::move(state)) {}
ResolvedLinks::ResolvedLinks(ResolvedLinks&&) noexcept = default;
ResolvedLinks& ResolvedLinks::operator=(ResolvedLinks&&) noexcept = default;
ResolvedLinks::~ResolvedLinks() = default;

Outcome<ResolvedLinks, SystemBus::Failure> ResolvedLinks::connectToBus(const std::filesystem::path& systemRoot,
                                                                       Deadline deadline) {
    auto bus = SystemBus::connect(systemRoot, deadline);
    if (!bus) return failed(bus.error());
    auto state = std::make_unique<State>(State{std::move(*bus), {}, {}});
    state->bus.onSignal([raw = state.get()](sd_bus_message* message) { raw->signal(message); });
    // Only the bus's own signals and resolved's are read at all; the bus sets every sender.
    state->bus.admitSignals([raw = state.get()](const BusMessageReader::Header& header) {
        return header.sender == busName || (!raw->owner.empty() && header.sender == raw->owner);
    });
    return ResolvedLinks(std::move(state));
}

std::optional<ResolvedLinks> ResolvedLinks::connect(const std::filesystem::path& systemRoot) {
    const auto deadline = within();
    auto links = connectToBus(systemRoot, deadline);
    // A resolved that is not running stays so: nothing here starts it.
    if (!links) return std::nullopt;
    const auto running = links->running(deadline);
    if (!running || !*running) return std::nullopt;
    return std::move(*links);
}

ResolvedLinks::Result<bool> ResolvedLinks::running(Deadline deadline) const {
    std::string error;
    auto message = state_->bus.methodCall(busName, busPath, busName, "GetNameOwner");
    if (message && sd_bus_message_append(message.get(), "s", service) < 0) message.reset();
    auto reply = state_->bus.call(std::move(message), deadline, &error);
    if (!reply) {
        // Only the bus's own word means that nobody holds the name.
        if (error != "org.freedesktop.DBus.Error.NameHasNoOwner") return failed(CallError::noAnswer);
        state_->ownerIs("");
        return false;
    }
    const char* owner = nullptr;
    if (sd_bus_message_read(reply->get(), "s", &owner) < 0) return failed(CallError::noAnswer);
    // Answers and announcements are taken in the order the bus sent them: this one is the newest.
    state_->ownerIs(owner);
    return true;
}

namespace {

ResolvedLinks::Result<void> done(const Outcome<Message, CallError>& reply) {
    if (!reply) return failed(reply.error());
    return {};
}

}  // namespace

ResolvedLinks::Result<void> ResolvedLinks::setDNS(int link, const std::vector<IPAddress>& servers,
                                                  Deadline deadline) const {
    return done(state_->call(
        managerPath, manager, "SetLinkDNS",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", link) >= 0 && appendAddresses(m, servers); },
        deadline));
}

ResolvedLinks::Result<void> ResolvedLinks::setDomains(int link, const std::vector<Domain>& domains,
                                                      Deadline deadline) const {
    return done(state_->call(
        managerPath, manager, "SetLinkDomains",
        [&](sd_bus_message* m) {
            if (sd_bus_message_append(m, "i", link) < 0 || sd_bus_message_open_container(m, 'a', "(sb)") < 0)
                return false;
            for (const auto& domain : domains)
                if (sd_bus_message_append(m, "(sb)", domain.name.c_str(), domain.routingOnly ? 1 : 0) < 0) return false;
            return sd_bus_message_close_container(m) >= 0;
        },
        deadline));
}

ResolvedLinks::Result<void> ResolvedLinks::setDefaultRoute(int link, bool enabled, Deadline deadline) const {
    return done(state_->call(
        managerPath, manager, "SetLinkDefaultRoute",
        [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", link, enabled ? 1 : 0) >= 0; }, deadline));
}

ResolvedLinks::Result<void> ResolvedLinks::revert(int link, Deadline deadline) const {
    return done(state_->call(
        managerPath, manager, "RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", link) >= 0; },
        deadline));
}

std::optional<std::vector<IPAddress>> ResolvedLinks::dns(int link, Deadline deadline) const {
    auto path = state_->call(
        managerPath, manager, "GetLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", link) >= 0; },
        deadline);
    const char* object = nullptr;
    if (!path || sd_bus_message_read(path->get(), "o", &object) < 0) return std::nullopt;
    auto value = state_->property(object, "org.freedesktop.resolve1.Link", "DNS", "a(iay)", deadline);
    if (!value) return std::nullopt;
    return readAddresses(value->get(), false);
}

ResolvedLinks::Result<std::vector<IPAddress>> ResolvedLinks::servers(Deadline deadline) const {
    auto all = state_->call(
        managerPath, propertiesInterface, "GetAll",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "s", manager) >= 0; }, deadline);
    if (!all) return failed(all.error());
    sd_bus_message* reply = all->get();
    if (sd_bus_message_enter_container(reply, 'a', "{sv}") <= 0) return unreadable;
    std::vector<IPAddress> result;
    bool told = false;
    for (;;) {
        const int entered = sd_bus_message_enter_container(reply, 'e', "sv");
        if (entered < 0) return unreadable;
        if (entered == 0) break;
        const char* name = nullptr;
        if (sd_bus_message_read(reply, "s", &name) < 0) return unreadable;
        // The servers have long been told; fallbacks came later, and a resolved without them has none.
        const bool servers = same(name, "DNS");
        if (servers || same(name, "FallbackDNS")) {
            if (sd_bus_message_enter_container(reply, 'v', "a(iiay)") <= 0) return unreadable;
            auto listed = readAddresses(reply, true);
            // An entry that is no address leaves the servers unknown.
            if (!listed || std::ranges::find(*listed, IPAddress{}) != listed->end()) return unreadable;
            result.insert(result.end(), listed->begin(), listed->end());
            told = told || servers;
            if (sd_bus_message_exit_container(reply) < 0) return unreadable;
        } else if (sd_bus_message_skip(reply, "v") < 0) {
            return unreadable;
        }
        if (sd_bus_message_exit_container(reply) < 0) return unreadable;
    }
    if (!told) return unreadable;
    return result;
}

ResolvedLinks::Result<std::vector<ResolvedLinks::LinkDomain>> ResolvedLinks::domains(Deadline deadline) const {
    auto value = state_->property(managerPath, manager, "Domains", "a(isb)", deadline);
    if (!value) return failed(value.error());
    sd_bus_message* reply = value->get();
    if (sd_bus_message_enter_container(reply, 'a', "(isb)") <= 0) return unreadable;
    std::vector<LinkDomain> result;
    int32_t link = 0;
    const char* name = nullptr;
    int routingOnly = 0;
    for (;;) {
        const int read = sd_bus_message_read(reply, "(isb)", &link, &name, &routingOnly);
        if (read < 0) return unreadable;
        if (read == 0) break;
        result.push_back({link, {name, routingOnly != 0}});
    }
    return result;
}

ResolvedLinks::Result<void> ResolvedLinks::watch(std::function<void(Announcement)> announced, Deadline deadline) const {
    state_->announced = nullptr;
    const std::string properties = std::string("type='signal',sender='") + service + "',interface='" +
                                   propertiesInterface + "',member='PropertiesChanged',path='" + managerPath +
                                   "',arg0='" + manager + "'";
    const std::string owner = std::string("type='signal',sender='") + busName + "',interface='" + busName +
                              "',member='NameOwnerChanged',path='" + busPath + "',arg0='" + service + "'";
    for (const auto& rule : {properties, owner}) {
        auto added = state_->call(
            busPath, busName, "AddMatch",
            [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", rule.c_str()) >= 0; }, deadline, busName);
        if (!added) return failed(added.error());
    }
    // Asked after the rules are in place, so no change of the owner from then on is missed. What
    // the answer says is what the caller goes on from: it is not announced.
    const auto running = this->running(deadline);
    state_->announced = std::move(announced);
    if (!running) return failed(running.error());
    return {};
}

const std::string& ResolvedLinks::owner() const {
    return state_->owner;
}

bool ResolvedLinks::open() const {
    return state_->bus.open();
}

int ResolvedLinks::descriptor() const {
    return state_->bus.descriptor();
}

std::size_t ResolvedLinks::waiting() const {
    return state_->bus.waiting();
}

std::size_t ResolvedLinks::admitted() const {
    return state_->bus.admitted();
}

bool ResolvedLinks::process(int limit, int* handled) const {
    return state_->bus.process(limit, handled);
}

}  // namespace velora::netconfig
