#include "platform/statusitem/testing/MenuReader.h"

// The desktop's dbusmenu client breaks out of a g_variant_iter_loop over an item's properties once it
// has read "type" (every separator has one), and so keeps the last key it was handed. The leak is the
// library's, in the reader a test hosts: it is left out by its stack, which needs the full unwinder
// (the system's GLib has no frame pointers). Only programs that host a reader link this.
extern "C" const char* __asan_default_options() {
    return "fast_unwind_on_malloc=0";
}
extern "C" const char* __lsan_default_suppressions() {
    return "leak:g_variant_iter_loop\n";
}

namespace velora::statusitem::testing {

namespace {

DbusmenuMenuitem* findBelow(DbusmenuMenuitem* parent, const std::string& label) {
    if (parent == nullptr) return nullptr;
    for (GList* link = dbusmenu_menuitem_get_children(parent); link; link = link->next) {
        auto* child = DBUSMENU_MENUITEM(link->data);
        const gchar* text = dbusmenu_menuitem_property_get(child, DBUSMENU_MENUITEM_PROP_LABEL);
        if (text && label == text) return child;
        if (DbusmenuMenuitem* deeper = findBelow(child, label)) return deeper;
    }
    return nullptr;
}

}  // namespace

MenuReader::MenuReader(const std::string& service, const std::string& objectPath)
    : client_(dbusmenu_client_new(service.c_str(), objectPath.c_str())) {
    handler_ = g_signal_connect(
        client_, DBUSMENU_CLIENT_SIGNAL_LAYOUT_UPDATED,
        G_CALLBACK(+[](DbusmenuClient*, gpointer self) { ++static_cast<MenuReader*>(self)->layoutsRead_; }), this);
}

MenuReader::~MenuReader() {
    g_signal_handler_disconnect(client_, handler_);
    g_object_unref(client_);
}

DbusmenuMenuitem* MenuReader::find(const std::string& label) const {
    return findBelow(dbusmenu_client_get_root(client_), label);
}

std::vector<std::string> MenuReader::labels(const std::string& parent) const {
    DbusmenuMenuitem* below = parent.empty() ? dbusmenu_client_get_root(client_) : find(parent);
    std::vector<std::string> result;
    if (below == nullptr) return result;
    for (GList* link = dbusmenu_menuitem_get_children(below); link; link = link->next) {
        auto* child = DBUSMENU_MENUITEM(link->data);
        const gchar* type = dbusmenu_menuitem_property_get(child, DBUSMENU_MENUITEM_PROP_TYPE);
        const gchar* text = dbusmenu_menuitem_property_get(child, DBUSMENU_MENUITEM_PROP_LABEL);
        result.emplace_back(g_strcmp0(type, "separator") == 0 ? "---" : (text ? text : ""));
    }
    return result;
}

bool MenuReader::choose(const std::string& label) {
    DbusmenuMenuitem* item = find(label);
    if (item == nullptr) return false;
    dbusmenu_menuitem_handle_event(item, DBUSMENU_MENUITEM_EVENT_ACTIVATED, g_variant_new_int32(0), 0);
    return true;
}

}  // namespace velora::statusitem::testing
