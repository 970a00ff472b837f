#include <algorithm>
#include <map>
#include <vector>

#include "VeloraClient/shell/MenuBarController.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {
namespace {

std::string latencyLabel(const VeloraNode& node, const std::map<std::int64_t, std::int64_t>& latencies) {
    if (node.protocolName == "Hy2") return "UDP";
    if (auto found = latencies.find(node.id); found != latencies.end()) return std::to_string(found->second) + " ms";
    return "— ms";
}

}  // namespace

// The servers of one menu state, placed a slice at a time: tens of thousands of items would hold
// the main thread for seconds in one go.
struct MenuBarController::ServerItemsBuild {
    ServerMenuState state;
    // The items of nodes shown so far, by id, for reuse.
    std::map<std::int64_t, std::vector<std::shared_ptr<statusitem::MenuItem>>> existing;
    std::size_t next = 0;
};

namespace {

constexpr std::size_t serverItemsPerTurn = 2000;

// Leaves `item` at `index`: an item already there stays; otherwise the menu is cut off there and
// the item added, so the items after it follow from the end (linear in the servers).
void place(statusitem::Menu& menu, const std::shared_ptr<statusitem::MenuItem>& item, std::size_t index) {
    if (index < menu.count() && &menu.itemAt(index) == item.get()) return;
    while (menu.count() > index) menu.removeAt(menu.count() - 1);
    menu.add(item);
}

}  // namespace

// Reuses the item of a node that kept its id and link and keeps the items already in place, so a
// latency or selection change moves nothing.
void MenuBarController::updateServerItems(const ServerMenuState& state) {
    serverItemsBuild_.reset();
    if (state.nodes.empty()) {
        emptyServerItem_->setTitle(state.signedIn ? L10n::text("暂无线路，请更新服务器线路") : L10n::text("请先登录"));
        place(*serverMenu_, emptyServerItem_, 0);
        while (serverMenu_->count() > 1) serverMenu_->removeAt(serverMenu_->count() - 1);
        return;
    }
    auto build = std::make_shared<ServerItemsBuild>();
    build->state = state;
    for (const auto& item : serverMenu_->items()) {
        if (item->action() == std::optional<std::string>("selectNode:")) build->existing[item->tag()].push_back(item);
    }
    serverItemsBuild_ = build;
    continueServerItems(build);
}

void MenuBarController::continueServerItems(const std::shared_ptr<ServerItemsBuild>& build) {
    if (build != serverItemsBuild_) return;  // a newer state took over
    const ServerMenuState& state = build->state;
    const std::size_t end = std::min(state.nodes.size(), build->next + serverItemsPerTurn);
    for (; build->next < end; ++build->next) {
        const VeloraNode& node = state.nodes[build->next];
        std::shared_ptr<statusitem::MenuItem> item;
        if (auto found = build->existing.find(node.id); found != build->existing.end()) {
            for (const auto& candidate : found->second) {
                if (candidate->representedObject() == std::optional(node.uri)) {
                    item = candidate;
                    break;
                }
            }
        }
        if (!item) item = statusitem::MenuItem::make("", "selectNode:");
        item->setTarget(weak());
        item->setTag(node.id);
        item->setRepresentedObject(node.uri);
        item->setTitle(latencyLabel(node, state.latencies) + "    " + node.name);
        item->setState(state.selectedNodeID == node.id ? statusitem::ItemState::on : statusitem::ItemState::off);
        item->setEnabled(!state.locked);
        item->setToolTip(L10n::text(arg(node.protocolName), " · 延迟为 TCP 握手参考值；Hy2 不使用 TCP 测速"));
        place(*serverMenu_, item, build->next);
    }
    if (build->next < state.nodes.size()) {
        executor_.post([weak = weak(), build] {
            if (auto self = weak.lock()) self->continueServerItems(build);
        });
        return;
    }
    latencyMenuItem_->setEnabled(state.canTestLatency);
    place(*serverMenu_, serverSeparator_, state.nodes.size());
    place(*serverMenu_, latencyMenuItem_, state.nodes.size() + 1);
    while (serverMenu_->count() > state.nodes.size() + 2) serverMenu_->removeAt(serverMenu_->count() - 1);
    serverItemsBuild_.reset();
}

}  // namespace velora
