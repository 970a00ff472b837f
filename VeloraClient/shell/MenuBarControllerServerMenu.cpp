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

// Reuses the item of a node that kept its id and link, moves items into place and removes the
// surplus from the end, so a latency or selection change moves nothing.
void MenuBarController::updateServerItems(const ServerMenuState& state) {
    std::vector<std::shared_ptr<statusitem::MenuItem>> wanted;
    if (state.nodes.empty()) {
        emptyServerItem_->setTitle(state.signedIn ? L10n::text("暂无线路，请更新服务器线路") : L10n::text("请先登录"));
        wanted.push_back(emptyServerItem_);
    } else {
        std::map<std::int64_t, std::vector<std::shared_ptr<statusitem::MenuItem>>> existing;
        for (const auto& item : serverMenu_->items()) {
            if (item->action() == std::optional<std::string>("selectNode:")) existing[item->tag()].push_back(item);
        }
        for (const VeloraNode& node : state.nodes) {
            std::shared_ptr<statusitem::MenuItem> item;
            if (auto found = existing.find(node.id); found != existing.end()) {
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
            wanted.push_back(std::move(item));
        }
        latencyMenuItem_->setEnabled(state.canTestLatency);
        wanted.push_back(serverSeparator_);
        wanted.push_back(latencyMenuItem_);
    }
    for (std::size_t index = 0; index < wanted.size(); ++index) {
        const auto& item = wanted[index];
        if (index < serverMenu_->count() && &serverMenu_->itemAt(index) == item.get()) continue;
        if (serverMenu_->indexOf(*item) >= 0) serverMenu_->remove(*item);
        serverMenu_->insert(item, index);
    }
    while (serverMenu_->count() > wanted.size()) serverMenu_->removeAt(serverMenu_->count() - 1);
}

}  // namespace velora
