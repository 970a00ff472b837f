/*
 * Maps each outcome to a fixed notice, which message() then renders through L10n.
 */
#include "VeloraClient/account/NodeUpdateOutcome.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

LocalizedText localizedMessage(NodeUpdateOutcome outcome) {
    switch (outcome) {
        case NodeUpdateOutcome::noPlan:
            return "当前无套餐，续费后使用";
        case NodeUpdateOutcome::updated:
            return "节点更新成功";
        case NodeUpdateOutcome::failed:
            // Leaves the switch for the shared return, which also gives a value outside the
            // enumerators a text.
            break;
    }
    return "节点更新失败";
}

std::string message(NodeUpdateOutcome outcome) {
    return L10n::text(localizedMessage(outcome));
}

}  // namespace velora
