#include <algorithm>
#include <iterator>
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
    // The servers' items from the first one out of place onwards, in the order of their ids, for
    // reuse; gathered when that one is met, so a change that moves nothing gathers nothing.
    std::optional<std::vector<std::shared_ptr<statusitem::MenuItem>>> existing;
    // The tool tip of each protocol, worked out once per build.
    std::map<std::string, std::string> toolTips;
    std::size_t next = 0;
};

namespace {

constexpr std::size_t serverItemsPerTurn = 1000;

bool byTag(const std::shared_ptr<statusitem::MenuItem>& a, const std::shared_ptr<statusitem::MenuItem>& b) {
    return a->tag() < b->tag();
}

bool shows(const statusitem::MenuItem& item, const VeloraNode& node) {
    return item.action() == std::optional<std::string>("selectNode:") && item.tag() == node.id &&
           item.representedObject() && *item.representedObject() == node.uri;
}

// The servers' items at `from` and after; the menu lists them in the order of their ids already,
// so this is one copy and no sort.
std::vector<std::shared_ptr<statusitem::MenuItem>> serverItems(const statusitem::Menu& menu, std::size_t from) {
    std::vector<std::shared_ptr<statusitem::MenuItem>> items;
    const auto& all = menu.items();
    std::copy_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end(),
                 std::back_inserter(items),
                 [](const auto& item) { return item->action() == std::optional<std::string>("selectNode:"); });
    if (!std::ranges::is_sorted(items, byTag)) std::ranges::stable_sort(items, byTag);
    return items;
}

// Leaves `item` at `index`: an item already there stays; otherwise the menu is cut off there and
// the item added, so the items after it follow from the end (linear in the servers).
void place(statusitem::Menu& menu, const std::shared_ptr<statusitem::MenuItem>& item, std::size_t index) {
    if (index < menu.count() && &menu.itemAt(index) == item.get()) return;
    while (menu.count() > index) menu.removeAt(menu.count() - 1);
    menu.add(item);
}

}  // namespace

void MenuBarController::setLatency(std::int64_t nodeID, std::optional<std::int64_t> milliseconds) {
    if (!milliseconds) return;
    latencies_[nodeID] = *milliseconds;
    ++latenciesVersion_;
}

void MenuBarController::clearLatencies() {
    latencies_.clear();
    ++latenciesVersion_;
}

// Reuses the item of a node that kept its id and link and keeps the items already in place, so a
// latency or selection change moves nothing.
void MenuBarController::updateServerItems(const ServerMenuState& state) {
    serverItemsBuild_.reset();
    if (state.nodes->empty()) {
        emptyServerItem_->setTitle(state.signedIn ? L10n::text("暂无线路，请更新服务器线路") : L10n::text("请先登录"));
        place(*serverMenu_, emptyServerItem_, 0);
        while (serverMenu_->count() > 1) serverMenu_->removeAt(serverMenu_->count() - 1);
        return;
    }
    auto build = std::make_shared<ServerItemsBuild>();
    build->state = state;
    serverItemsBuild_ = build;
    continueServerItems(build);
}

void MenuBarController::continueServerItems(const std::shared_ptr<ServerItemsBuild>& build) {
    if (build != serverItemsBuild_) return;  // a newer state took over
    const ServerMenuState& state = build->state;
    const std::vector<VeloraNode>& nodes = *state.nodes;
    const std::size_t end = std::min(nodes.size(), build->next + serverItemsPerTurn);
    for (; build->next < end; ++build->next) {
        const VeloraNode& node = nodes[build->next];
        std::shared_ptr<statusitem::MenuItem> item;
        if (!build->existing) {
            if (build->next < serverMenu_->count() && shows(serverMenu_->itemAt(build->next), node)) {
                item = serverMenu_->items()[build->next];
            } else {
                build->existing = serverItems(*serverMenu_, build->next);
            }
        }
        if (!item) {
            const auto& existing = *build->existing;
            for (auto candidate = std::ranges::lower_bound(existing, node.id, {}, &statusitem::MenuItem::tag);
                 candidate != existing.end() && (*candidate)->tag() == node.id; ++candidate) {
                if (shows(**candidate, node)) {
                    item = *candidate;
                    break;
                }
            }
        }
        if (!item) item = statusitem::MenuItem::make("", "selectNode:");
        item->setTarget(weak());
        item->setTag(node.id);
        item->setRepresentedObject(node.uri);
        item->setTitle(latencyLabel(node, latencies_) + "    " + node.name);
        item->setState(state.selectedNodeID == node.id ? statusitem::ItemState::on : statusitem::ItemState::off);
        item->setEnabled(!state.locked);
        auto toolTip = build->toolTips.find(node.protocolName);
        if (toolTip == build->toolTips.end()) {
            toolTip = build->toolTips
                          .emplace(node.protocolName,
                                   L10n::text(arg(node.protocolName), " · 延迟为 TCP 握手参考值；Hy2 不使用 TCP 测速"))
                          .first;
        }
        item->setToolTip(toolTip->second);
        place(*serverMenu_, item, build->next);
    }
    if (build->next < nodes.size()) {
        executor_.post([weak = weak(), build] {
            if (auto self = weak.lock()) self->continueServerItems(build);
        });
        return;
    }
    latencyMenuItem_->setEnabled(state.canTestLatency);
    place(*serverMenu_, serverSeparator_, nodes.size());
    place(*serverMenu_, latencyMenuItem_, nodes.size() + 1);
    while (serverMenu_->count() > nodes.size() + 2) serverMenu_->removeAt(serverMenu_->count() - 1);
    serverItemsBuild_.reset();
}

}  // namespace velora
