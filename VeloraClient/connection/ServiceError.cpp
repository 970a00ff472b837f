/*
 * Gives each failure two texts: a fixed English identifier from what, and a sentence for the user
 * from errorDescription. Only rejected shows the text stored in the error.
 */
#include "VeloraClient/connection/ServiceError.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

const char* ServiceError::what() const noexcept {
    switch (value_) {
        case rejected:
            return "ServiceError.rejected";
        case needsApp:
            return "ServiceError.needsApp";
        case needsRepair:
            return "ServiceError.needsRepair";
        case install:
            return "ServiceError.install";
        case unavailable:
            return "ServiceError.unavailable";
        case timeout:
            return "ServiceError.timeout";
    }
    // Reached only when value_ holds none of the listed cases, such as a cast integer; what still
    // has to return a valid string then.
    return "ServiceError";
}

std::optional<std::string> ServiceError::errorDescription() const {
    switch (value_) {
        case rejected:
            return L10n::existing(text_);
        case needsApp:
            return L10n::text("当前是 CMake 独立调试程序，请使用打包的 dist/Tesmora.app 连接 VPN。");
        case needsRepair:
            return L10n::text("客户端已更新，请在设置中点击“安装 / 修复服务”更新授权后重试。");
        case install:
            return L10n::text("服务安装或卸载未完成，请检查系统授权。");
        case unavailable:
            return L10n::text("无法连接 VPN 服务，请在设置中安装或修复服务。");
        case timeout:
            return L10n::text("VPN 服务响应超时，请在设置中检查服务状态。");
    }
    return std::nullopt;
}

}  // namespace velora
