/*
 * Gives each failure two texts: a fixed name from what and a sentence for the user from
 * errorDescription. Both switch over the same cases, so a new case needs a branch in each; without
 * one, what falls back to "CoreError" and errorDescription to no text.
 */
#include "VeloraClient/connection/CoreError.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

// Returns string literals, so nothing is allocated in this noexcept method and the pointer
// outlives the error. The detail is left out; read it through detail().
const char* CoreError::what() const noexcept {
    switch (value_) {
        case unsupported:
            return "CoreError.unsupported";
        case probeFailed:
            return "CoreError.probeFailed";
        case systemProbeFailed:
            return "CoreError.systemProbeFailed";
        case systemProxy:
            return "CoreError.systemProxy";
        case invalidNode:
            return "CoreError.invalidNode";
        case missingCore:
            return "CoreError.missingCore";
        case configuration:
            return "CoreError.configuration";
        case authorization:
            return "CoreError.authorization";
        case startup:
            return "CoreError.startup";
        case probe:
            return "CoreError.probe";
        case systemProbe:
            return "CoreError.systemProbe";
        case stopping:
            return "CoreError.stopping";
    }
    return "CoreError";
}

// The detail reaches the text only in the first three cases; one given with another case is
// ignored here, though it still counts in operator==.
std::optional<std::string> CoreError::errorDescription() const {
    switch (value_) {
        case unsupported:
            return L10n::text("该节点暂不支持：", arg(detail_));
        case probeFailed:
            // The detail stands between the two literals, inside the brackets, so an empty one
            // leaves an empty pair of brackets.
            return L10n::text("线路连通性检查连续 3 轮未通过（", arg(detail_),
                              "），已停止 VPN。请尝试其他线路或检查服务端。");
        case systemProbeFailed:
            return L10n::text("节点代理可用，但系统网络连续 3 轮检查失败（", arg(detail_), "），已停止 VPN。");
        case systemProxy:
            return L10n::text("系统代理未能生效，请重试或检查其他代理软件。");
        case invalidNode:
            return L10n::text("节点参数不完整或无效，请更新订阅。");
        case missingCore:
            return L10n::text("未找到适用于此电脑的 sing-box 内核，请重新构建客户端。");
        case configuration:
            return L10n::text("内核配置检查失败，请尝试其他节点。");
        case authorization:
            return L10n::text("未获得管理员授权，VPN 未启动。");
        // Names no cause, unlike the messages of CoreDiagnostics, which carry a code for each
        // failure recognized in the logs.
        case startup:
            return L10n::text("VPN 内核启动失败（E_STARTUP）。");
        case probe:
            return L10n::text("节点连通性检查失败，已停止 VPN。请尝试其他节点。");
        case systemProbe:
            return L10n::text("本地代理可用，但系统网络检查失败，已停止 VPN。请检查 DNS 或尝试其他线路。");
        case stopping:
            return L10n::text("正在等待内核停止，请稍后重试。");
    }
    return std::nullopt;
}

}  // namespace velora
