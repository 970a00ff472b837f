#include "platform/statusitem/DbusMenuObject.h"

#include <string_view>
#include <utility>

namespace velora::statusitem {

// What the bus thread's filter needs: the path it looks at and the menu to ask, once on the main
// context.
struct DbusMenuObject::Events {
    std::string path;
    std::weak_ptr<DbusMenuObject*> owner;
};

namespace {

struct Check {
    std::weak_ptr<DbusMenuObject*> owner;
    std::vector<std::pair<int, std::string>> events;
};

// "Event" (isvu) or "EventGroup" a(isvu): the ids and names a reader sends.
std::vector<std::pair<int, std::string>> eventsOf(std::string_view member, GVariant* body) {
    std::vector<std::pair<int, std::string>> events;
    if (body == nullptr) return events;
    auto add = [&](GVariant* event) {
        gint32 id = 0;
        const gchar* name = nullptr;
        g_variant_get(event, "(i&svu)", &id, &name, nullptr, nullptr);
        events.emplace_back(id, name);
    };
    if (member == "Event" && g_variant_is_of_type(body, G_VARIANT_TYPE("(isvu)"))) add(body);
    if (member == "EventGroup" && g_variant_is_of_type(body, G_VARIANT_TYPE("(a(isvu))"))) {
        GVariant* group = g_variant_get_child_value(body, 0);
        for (gsize i = 0; i < g_variant_n_children(group); ++i) {
            GVariant* event = g_variant_get_child_value(group, i);
            add(event);
            g_variant_unref(event);
        }
        g_variant_unref(group);
    }
    return events;
}

}  // namespace

DbusMenuObject::DbusMenuObject(GDBusConnection* bus, std::string path, int closeSeconds, Log log)
    : bus_(bus),
      path_(std::move(path)),
      closeSeconds_(closeSeconds),
      log_(std::move(log)),
      self_(std::make_shared<DbusMenuObject*>(this)) {
    g_object_ref(bus_);
    // The server answers an event for an id it does not have to the reader alone; the filter sees
    // the call first, on the bus's thread, and has it checked here.
    filter_ = g_dbus_connection_add_filter(
        bus_,
        [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
            auto* watched = static_cast<Events*>(data);
            if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
                g_strcmp0(g_dbus_message_get_path(message), watched->path.c_str()) != 0 ||
                g_strcmp0(g_dbus_message_get_interface(message), "com.canonical.dbusmenu") != 0) {
                return message;
            }
            auto events = eventsOf(g_dbus_message_get_member(message), g_dbus_message_get_body(message));
            if (events.empty()) return message;
            // Queued on the main context before the call itself: checked against the menu the
            // server will look the ids up in.
            g_main_context_invoke_full(
                nullptr, G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* check = static_cast<Check*>(data);
                    if (auto owner = check->owner.lock()) (*owner)->check(check->events);
                    return G_SOURCE_REMOVE;
                },
                std::make_unique<Check>(Check{watched->owner, std::move(events)}).release(),
                [](gpointer data) { std::unique_ptr<Check>(static_cast<Check*>(data)); });
            return message;
        },
        std::make_unique<Events>(Events{path_, self_}).release(),
        [](gpointer data) { std::unique_ptr<Events>(static_cast<Events*>(data)); });
}

DbusMenuObject::~DbusMenuObject() {
    self_.reset();
    g_dbus_connection_remove_filter(bus_, filter_);
    mirror_.reset();
    if (server_) g_object_unref(server_);
    g_object_unref(bus_);
}

void DbusMenuObject::show(const std::shared_ptr<Menu>& menu) {
    if (!menu || (mirror_ && mirror_->menu() == menu)) return;
    if (!server_) server_ = dbusmenu_server_new(path_.c_str());
    // The new root replaces the old on the same server: a new revision, and ids the old menu's
    // items never had.
    auto previous = std::exchange(mirror_, std::make_unique<DbusMenuMirror>(server_, menu, closeSeconds_));
    previous.reset();
}

void DbusMenuObject::check(const std::vector<std::pair<int, std::string>>& events) {
    for (const auto& [id, name] : events) {
        if (id == 0) continue;
        if (mirror_ && dbusmenu_menuitem_find_id(mirror_->root(), id)) continue;
        log_("statusitem: a reader sent \"" + name + "\" for item " + std::to_string(id) + " of " + path_ +
             ", which the menu no longer has; nothing was done");
    }
}

}  // namespace velora::statusitem
