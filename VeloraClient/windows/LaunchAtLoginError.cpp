/*
 * Gives each launch-at-login failure two texts: a fixed English one from `what`, and one for the
 * user from `text`, looked up through `L10n`.
 */
#include "VeloraClient/windows/LaunchAtLoginError.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {

const char* LaunchAtLoginError::what() const noexcept {
    switch (value_) {
        case installFirst:
            return "launch at login needs the installed application";
        case missingLauncher:
            return "login launcher missing";
        case readFailed:
            return "launch-at-login state unreadable";
        case updateFailed:
            return "launch-at-login setting not updated";
    }
    // Reached only when the value is none of the enumerators, which a cast could produce.
    return "launch-at-login failure";
}

std::string LaunchAtLoginError::text() const {
    switch (value_) {
        case installFirst:
            return L10n::text(
                "客户端正从只读或临时位置运行，请先将其移到一个长期保留的可写文件夹（如主目录中的文件夹），再设置开机自"
                "启。");
        case missingLauncher:
            return L10n::text("开机自启组件缺失，请重新安装客户端。");
        case readFailed:
            return L10n::text("无法读取开机自启状态，请稍后重试。");
        case updateFailed:
            return L10n::text("无法更新开机自启设置，请稍后重试。");
    }
    // A value outside the enumeration gets the same wording as a failed update.
    return L10n::text("无法更新开机自启设置，请稍后重试。");
}

}  // namespace velora
