/*
 * Publishes a Menu as a tree of dbusmenu items and carries events from the host back to it. Two
 * maps tie the sides together: natives_ leads from a model item to its native item and parent,
 * models_ leads back from a native item. Structural changes are collected into one reconcile pass,
 * while other property changes go straight to the native item. Opening, closing and choosing
 * arrive as signals and end in calls to the menu's delegate or an item's target. Callbacks hold a
 * plain pointer to the mirror, so the destructor has to detach them.
 */
#include "platform/statusitem/DbusMenuMirror.h"

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace velora::statusitem {

namespace {

// dbusmenu reads "_" as an access-key mark; "__" shows one underscore.
std::string menuLabel(const std::string& title) {
    std::string out;
    for (char c : title) {
        out += c;
        // "a_b" is sent as "a__b".
        if (c == '_') out += '_';
    }
    return out;
}

// A key equivalent as the readers' shortcut parsers read a key: letters and digits as they are,
// punctuation by its keysym name ("," is "comma"; GTK's parser reads no bare punctuation).
std::string shortcutKey(const std::string& key) {
    static constexpr std::pair<char, const char*> names[] = {
        {' ', "space"},        {'!', "exclam"},      {'"', "quotedbl"},    {'#', "numbersign"},  {'$', "dollar"},
        {'%', "percent"},      {'&', "ampersand"},   {'\'', "apostrophe"}, {'(', "parenleft"},   {')', "parenright"},
        {'*', "asterisk"},     {'+', "plus"},        {',', "comma"},       {'-', "minus"},       {'.', "period"},
        {'/', "slash"},        {':', "colon"},       {';', "semicolon"},   {'<', "less"},        {'=', "equal"},
        {'>', "greater"},      {'?', "question"},    {'@', "at"},          {'[', "bracketleft"}, {'\\', "backslash"},
        {']', "bracketright"}, {'^', "asciicircum"}, {'_', "underscore"},  {'`', "grave"},       {'{', "braceleft"},
        {'|', "bar"},          {'}', "braceright"},  {'~', "asciitilde"},
    };
    // The table maps single bytes only, so longer strings, multi-byte characters included, pass
    // through unchanged.
    if (key.size() != 1) return key;
    for (const auto& [character, name] : names) {
        if (character == key[0]) return name;
    }
    return key;
}

}  // namespace

DbusMenuMirror::DbusMenuMirror(DbusmenuServer* server, std::shared_ptr<Menu> menu, int closeSeconds)
    : menu_(std::move(menu)), closeSeconds_(closeSeconds), root_(dbusmenu_menuitem_new()) {
    // The tree is complete before the server gets it, and the observer is set last, so no change
    // notice arrives during construction.
    connectRoot();
    reconcile(*menu_, root_);
    dbusmenu_server_set_root(server, root_);
    menu_->setObserver(this);
}
DbusMenuMirror::~DbusMenuMirror() {
    // Everything that holds a plain pointer to this mirror is detached first: the observer, both
    // event sources and the signal handlers. Others may still hold references to the native items,
    // so releasing the root does not by itself stop their signals.
    menu_->setObserver(nullptr);
    if (closeTimer_) g_source_remove(closeTimer_);
    if (reconcileSource_) g_source_remove(reconcileSource_);
    g_signal_handlers_disconnect_matched(root_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    for (auto& [item, native] : natives_) {
        g_signal_handlers_disconnect_matched(native.item, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    }
    g_object_unref(root_);
}

void DbusMenuMirror::itemChanged(MenuItem& item, std::string_view property) {
    if (property == "submenu") {
        scheduleReconcile();
        return;
    }
    // An item added since the last reconciliation gets all its properties when it is made.
    auto found = natives_.find(&item);
    // Writes the item's properties afresh whichever one changed; the property name only serves to
    // single out submenu changes.
    if (found != natives_.end()) apply(item, found->second.item);
}

// A menu filled item by item (a server list) is mirrored once, not once per item.
void DbusMenuMirror::itemsChanged(Menu&) {
    scheduleReconcile();
}

// A host may announce an opening by the about-to-show signal, by an "opened" event or by both.
// Both lead to rootWillOpen, where open_ keeps the delegate from being told twice.
void DbusMenuMirror::connectRoot() {
    g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer self) -> gboolean {
                         static_cast<DbusMenuMirror*>(self)->rootWillOpen();
                         return FALSE;
                     }),
                     this);
    g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gchar* name, GVariant*, guint, gpointer self) -> gboolean {
                         auto* mirror = static_cast<DbusMenuMirror*>(self);
                         std::string event(name);
                         if (event == "opened") mirror->rootWillOpen();
                         if (event == "closed") mirror->rootDidClose();
                         return FALSE;
                     }),
                     this);
}

void DbusMenuMirror::rootWillOpen() {
    ++rootRequests_;
    // Restarted even when the menu is already open, because a host may never report the closing.
    // With closeSeconds_ at 30, requests at 0 s and 20 s make the menu count as closed at 50 s.
    restartCloseTimer();
    if (open_) return;
    open_ = true;
    // The local copy keeps the menu alive through both delegate calls, whatever the delegate does
    // with its owners.
    auto menu = menu_;
    if (MenuDelegate* delegate = menu->delegate()) {
        delegate->menuNeedsUpdate(*menu);
        delegate->menuWillOpen(*menu);
    }
}

// Reached from a "closed" event, from the timer and from a choice. The first of them tells the
// delegate, and later ones return at the open_ check. The flag is cleared before the delegate
// runs, so a nested close does nothing.
void DbusMenuMirror::rootDidClose() {
    if (closeTimer_) g_source_remove(closeTimer_);
    closeTimer_ = 0;
    if (!open_) return;
    open_ = false;
    auto menu = menu_;
    if (MenuDelegate* delegate = menu->delegate()) delegate->menuDidClose(*menu);
}

void DbusMenuMirror::restartCloseTimer() {
    if (closeTimer_) g_source_remove(closeTimer_);
    closeTimer_ = g_timeout_add_seconds(
        static_cast<guint>(closeSeconds_),
        [](gpointer self) -> gboolean {
            auto* mirror = static_cast<DbusMenuMirror*>(self);
            // The return value removes this source, so its id is cleared first; otherwise
            // rootDidClose would try to remove it as well.
            mirror->closeTimer_ = 0;
            mirror->rootDidClose();
            return G_SOURCE_REMOVE;
        },
        this);
}

void DbusMenuMirror::scheduleReconcile() {
    // One pending pass covers all changes made until it runs.
    if (reconcileSource_) return;
    // Above the priority of the bus's dispatch: a host never reads a half-mirrored menu.
    reconcileSource_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            auto* mirror = static_cast<DbusMenuMirror*>(self);
            // Cleared before the pass, so that a change made during it can schedule another.
            mirror->reconcileSource_ = 0;
            mirror->reconcile(*mirror->menu_, mirror->root_);
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

// Mirrors `menu` below `parent` in one pass: the natives of items that stay keep their ids and
// move into place, items new here get natives, the others are deleted.
void DbusMenuMirror::reconcile(Menu& menu, DbusmenuMenuitem* parent) {
    // An item stays only if its native already sits under this same parent. One that moved here
    // from another submenu gets a new native below.
    std::set<DbusmenuMenuitem*> staying;
    for (const auto& item : menu.items()) {
        auto found = natives_.find(item.get());
        if (found != natives_.end() && found->second.parent == parent) staying.insert(found->second.item);
    }
    // A local copy of the child list, since deleting children changes the list being walked. From
    // here on it must follow each insertion and move, because the loop below uses it to tell which
    // items are already in place.
    std::vector<DbusmenuMenuitem*> order;
    for (GList* link = dbusmenu_menuitem_get_children(parent); link; link = link->next) {
        order.push_back(DBUSMENU_MENUITEM(link->data));
    }
    for (DbusmenuMenuitem* child : order) {
        if (staying.contains(child)) continue;
        // The map entries go before the native is deleted, as they hold plain pointers to it.
        forget(child);
        dbusmenu_menuitem_child_delete(parent, child);
    }
    std::erase_if(order, [&](DbusmenuMenuitem* child) { return !staying.contains(child); });

    // Positions are settled from front to back. Going from A, B, C to C, A, B moves C to position
    // 0, after which A and B are already in place: one move. Going from A, B to A, C, B inserts C
    // at 1, and B then matches position 2.
    for (std::size_t position = 0; position < menu.items().size(); ++position) {
        const auto& item = menu.items()[position];
        auto found = natives_.find(item.get());
        DbusmenuMenuitem* native = nullptr;
        if (found == natives_.end() || found->second.parent != parent) {
            native = make(item, parent);
            dbusmenu_menuitem_child_add_position(parent, native, static_cast<guint>(position));
            // Drops the reference from creation; the parent now holds its own.
            g_object_unref(native);
            order.insert(order.begin() + static_cast<long>(std::min(position, order.size())), native);
        } else {
            native = found->second.item;
            if (position >= order.size() || order[position] != native) {
                dbusmenu_menuitem_child_reorder(parent, native, static_cast<guint>(position));
                std::erase(order, native);
                order.insert(order.begin() + static_cast<long>(std::min(position, order.size())), native);
            }
        }
        if (item->submenu()) {
            // Runs for natives that stayed as well as for new ones, so a change at any depth is
            // found by a pass that starts at the root.
            reconcile(*item->submenu(), native);
        } else {
            clearChildren(native);
        }
    }
}

void DbusMenuMirror::clearChildren(DbusmenuMenuitem* parent) {
    // Works on a copy because each deletion alters the parent's own list.
    GList* children = g_list_copy(dbusmenu_menuitem_get_children(parent));
    for (GList* link = children; link; link = link->next) {
        auto* child = DBUSMENU_MENUITEM(link->data);
        forget(child);
        dbusmenu_menuitem_child_delete(parent, child);
    }
    g_list_free(children);
}

// Drops a native and everything below it from both maps, children first, and disconnects its
// signals so that a late event cannot reach the mirror. The native itself is left for the caller
// to delete.
void DbusMenuMirror::forget(DbusmenuMenuitem* native) {
    clearChildren(native);
    g_signal_handlers_disconnect_matched(native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    auto model = models_.find(native);
    // There is no entry when make has already given the item a newer native.
    if (model == models_.end()) return;
    // The item may have a newer native elsewhere; only this one's entry goes.
    auto found = natives_.find(model->second);
    if (found != natives_.end() && found->second.item == native) natives_.erase(found);
    models_.erase(model);
}

DbusmenuMenuitem* DbusMenuMirror::make(const std::shared_ptr<MenuItem>& item, DbusmenuMenuitem* parent) {
    DbusmenuMenuitem* native = dbusmenu_menuitem_new();
    // The item still has a native under another parent. Removing that one's way back to the model
    // keeps a late click on it from acting; the native itself is deleted when the pass clears its
    // old parent.
    if (auto previous = natives_.find(item.get()); previous != natives_.end()) {
        models_.erase(previous->second.item);
    }
    natives_[item.get()] = Native{native, item, parent};
    // The inverse of the entry above. Both must change together, because signals deliver only the
    // native.
    models_[native] = item.get();
    apply(*item, native);
    g_signal_connect(native, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED,
                     G_CALLBACK(+[](DbusmenuMenuitem* native, guint, gpointer self) {
                         static_cast<DbusMenuMirror*>(self)->activated(native);
                     }),
                     this);
    g_signal_connect(native, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem* native, gpointer self) -> gboolean {
                         static_cast<DbusMenuMirror*>(self)->submenuWillOpen(native);
                         return FALSE;
                     }),
                     this);
    return native;
}

void DbusMenuMirror::apply(MenuItem& item, DbusmenuMenuitem* native) {
    if (item.isSeparator()) {
        dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
        dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_LABEL, menuLabel(item.title()).c_str());
    }
    dbusmenu_menuitem_property_set_bool(native, DBUSMENU_MENUITEM_PROP_ENABLED, item.enabled());
    dbusmenu_menuitem_property_set_bool(native, DBUSMENU_MENUITEM_PROP_VISIBLE, !item.hidden());
    const auto& action = item.action();
    if (action && (*action == "selectProxyChoice:" || *action == "selectNode:")) {
        // The proxy choices exclude each other: hosts draw radio items as such.
        dbusmenu_menuitem_property_set(
            native, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
            *action == "selectProxyChoice:" ? DBUSMENU_MENUITEM_TOGGLE_RADIO : DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(native, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           item.state() == ItemState::on ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                                         : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
    }
    if (!item.keyEquivalent().empty()) {
        // The property is a list of key combinations, each a list of modifiers followed by the
        // key: a key equivalent of "," becomes [["Control", "comma"]].
        GVariantBuilder outer;
        g_variant_builder_init(&outer, G_VARIANT_TYPE("aas"));
        GVariantBuilder inner;
        g_variant_builder_init(&inner, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&inner, "s", "Control");
        g_variant_builder_add(&inner, "s", shortcutKey(item.keyEquivalent()).c_str());
        g_variant_builder_add_value(&outer, g_variant_builder_end(&inner));
        dbusmenu_menuitem_property_set_variant(native, DBUSMENU_MENUITEM_PROP_SHORTCUT, g_variant_builder_end(&outer));
    }
    if (item.submenu()) {
        dbusmenu_menuitem_property_set(native, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY,
                                       DBUSMENU_MENUITEM_CHILD_DISPLAY_SUBMENU);
    } else {
        dbusmenu_menuitem_property_remove(native, DBUSMENU_MENUITEM_PROP_CHILD_DISPLAY);
    }
}

// Any process of the user may send a "clicked" event for any id: only an item a panel can show
// and choose (itself and every submenu above it visible and enabled) acts.
bool DbusMenuMirror::reachable(const MenuItem& item) {
    // Climbs from the item to the item that holds its menu, and on until there is none. An enabled
    // item inside a disabled submenu is therefore refused at the second step.
    for (const MenuItem* step = &item; step != nullptr; step = step->menu() ? step->menu()->supermenuItem() : nullptr) {
        if (step->hidden() || !step->enabled()) return false;
    }
    return true;
}

MenuItem* DbusMenuMirror::modelOf(DbusmenuMenuitem* native) {
    // A native that was forgotten or replaced has no entry, and callers treat the null as an event
    // to ignore.
    auto found = models_.find(native);
    return found == models_.end() ? nullptr : found->second;
}

void DbusMenuMirror::submenuWillOpen(DbusmenuMenuitem* native) {
    MenuItem* item = modelOf(native);
    if (!item || !item->submenu()) return;
    auto submenu = item->submenu();
    // Submenus get only the update call: opening and closing are tracked for the root menu alone,
    // through open_.
    if (MenuDelegate* delegate = submenu->delegate()) delegate->menuNeedsUpdate(*submenu);
}

void DbusMenuMirror::activated(DbusmenuMenuitem* native) {
    MenuItem* item = modelOf(native);
    if (!item) return;
    // Every host closes its menu on a choice: the closing comes first.
    auto keep = item->shared_from_this();
    // The delegate may rebuild the menu while it closes; the shared reference taken above keeps
    // the item alive until its action has run. A "closed" event that the host sends afterwards
    // finds open_ already false.
    rootDidClose();
    // Tested after the closing, so an item that the delegate has just hidden or disabled does not
    // act.
    if (keep->action() && reachable(*keep)) {
        if (MenuTarget* target = keep->target()) target->perform(*keep->action(), *keep);
    }
}

}  // namespace velora::statusitem
