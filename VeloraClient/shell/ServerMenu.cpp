#include "VeloraClient/shell/ServerMenu.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {
namespace {

std::string latencyLabel(const VeloraNode& node, const std::map<std::int64_t, std::int64_t>& latencies) {
    if (node.protocolName == "Hy2") return "UDP";
    if (auto found = latencies.find(node.id); found != latencies.end()) return std::to_string(found->second) + " ms";
    return "— ms";
}

}  // namespace

// The servers of one state, placed a slice at a time: tens of thousands of items would hold the
// main thread for seconds in one go.
struct ServerMenu::Build {
    State state;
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

ServerMenu::ServerMenu(MainExecutor& executor, const LatencyProbes& probes)
    : executor_(executor),
      probes_(probes),
      menu_(statusitem::Menu::make(L10n::text("服务器列表"))),
      emptyItem_(statusitem::MenuItem::make(L10n::text("请先登录"))),
      separator_(statusitem::MenuItem::separator()),
      latencyItem_(statusitem::MenuItem::make(L10n::text("测试服务器延迟"))) {
    menu_->setAutoenablesItems(false);
    emptyItem_->setEnabled(false);
    latencyItem_->setAction("retestLatency");
}

ServerMenu::~ServerMenu() = default;

void ServerMenu::attach(const std::weak_ptr<statusitem::MenuTarget>& target,
                        std::weak_ptr<statusitem::MenuDelegate> delegate) {
    target_ = target;
    menu_->setDelegate(std::move(delegate));
    latencyItem_->setTarget(target);
}

void ServerMenu::show(const State& state) {
    build_.reset();
    if (state.nodes->empty()) {
        emptyItem_->setTitle(state.signedIn ? L10n::text("暂无线路，请更新服务器线路") : L10n::text("请先登录"));
        place(*menu_, emptyItem_, 0);
        while (menu_->count() > 1) menu_->removeAt(menu_->count() - 1);
        return;
    }
    auto build = std::make_shared<Build>();
    build->state = state;
    build_ = build;
    continueBuild(build);
}

void ServerMenu::continueBuild(const std::shared_ptr<Build>& build) {
    const State& state = build->state;
    const std::vector<VeloraNode>& nodes = *state.nodes;
    const std::size_t end = std::min(nodes.size(), build->next + serverItemsPerTurn);
    for (; build->next < end; ++build->next) {
        const VeloraNode& node = nodes[build->next];
        std::shared_ptr<statusitem::MenuItem> item;
        if (!build->existing) {
            if (build->next < menu_->count() && shows(menu_->itemAt(build->next), node)) {
                item = menu_->items()[build->next];
            } else {
                build->existing = serverItems(*menu_, build->next);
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
        item->setTarget(target_);
        item->setTag(node.id);
        item->setRepresentedObject(node.uri);
        item->setTitle(latencyLabel(node, probes_.latencies()) + "    " + node.name);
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
        place(*menu_, item, build->next);
    }
    if (build->next < nodes.size()) {
        // The build is this menu's alone: gone with the menu, or once a newer state took over.
        executor_.post([weak = std::weak_ptr<Build>(build), this] {
            if (auto build = weak.lock()) continueBuild(build);
        });
        return;
    }
    latencyItem_->setEnabled(state.canTestLatency);
    place(*menu_, separator_, nodes.size());
    place(*menu_, latencyItem_, nodes.size() + 1);
    while (menu_->count() > nodes.size() + 2) menu_->removeAt(menu_->count() - 1);
    build_.reset();
}

}  // namespace velora
