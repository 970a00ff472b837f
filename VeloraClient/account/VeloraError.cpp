/*
 * Gives every failure case its log name and its user message from one table, indexed by the number
 * of the case. Device failures are a group of their own: the service's text codes map to five of
 * them, and the two about the local device identity join them only in the group test. Messages are
 * translated when they are asked for, not when the error is made.
 */
#include "VeloraClient/account/VeloraError.h"

#include <array>

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {
namespace {

struct Row {
    const char* name;
    const char* message;
};

// The rows must stand in the order of VeloraError::Case, because the case value is the index:
// invalidSubscription is 3 and reads the fourth row. A new case needs its row at the same
// position; a missing row still compiles and leaves null pointers at the end.
constexpr std::array<Row, VeloraError::caseCount> kRows{{
    {"invalidResponse", "服务器响应异常，请稍后重试。"},
    {"invalidCredentials", "邮箱或密码错误，请重新登录。"},
    {"loginFailed", "登录失败，请检查邮箱、密码或账户状态。"},
    {"invalidSubscription", "订阅地址无效，请使用 HTTPS 地址。"},
    {"emptySubscription", "节点更新失败"},
    {"noPlan", "当前无套餐，续费后使用"},
    {"subscriptionExpired", "订阅链接已失效，请重新更新线路。"},
    {"subscriptionInterrupted", "订阅下载中断，请稍后重新更新线路。"},
    {"invalidEnlink", "订阅凭证解密或校验失败，请更新客户端或联系服务商。"},
    {"requestRejected", "请求过于频繁，请稍后重试。"},
    {"deviceRequired", "请升级客户端，提交设备信息后重试。"},
    {"invalidDevice", "设备信息无效，请更新客户端后重试。"},
    {"deviceLimitExceeded", "设备数量已达套餐上限，请在官网账号安全设置中移除不用的设备后重试。"},
    {"deviceNotAllowed", "此设备暂不能获取订阅，请在官网账号安全设置中检查设备后重新更新线路。"},
    {"planDeviceQuotaExceeded", "新套餐设备名额已用完，请在账号安全设置中释放名额后重新登录。"},
    {"serviceUnavailable", "服务暂不可用，请稍后重试。"},
    {"deviceIdentityUnavailable", "无法读取或保存设备标识，请解锁密钥环后重试。已有标识不会被自动重置。"},
    {"deviceIdentityDamaged", "本地设备标识已损坏，请联系支持人员修复。为避免新增设备，未自动重置标识。"},
}};

}  // namespace

std::optional<VeloraError> VeloraError::deviceError(std::optional<std::string_view> code) {
    if (!code) return std::nullopt;
    if (*code == "device_required") return deviceRequired;
    if (*code == "invalid_device") return invalidDevice;
    if (*code == "device_limit_exceeded") return deviceLimitExceeded;
    if (*code == "plan_device_quota_exceeded") return planDeviceQuotaExceeded;
    if (*code == "device_not_allowed") return deviceNotAllowed;
    return std::nullopt;
}

// True makes the login walk stop at once instead of trying again, and makes the service keep the
// error in its deviceError. A new device case falls under the default until it is listed here.
bool VeloraError::isDeviceError() const {
    switch (value_) {
        case deviceRequired:
        case invalidDevice:
        case deviceLimitExceeded:
        case deviceNotAllowed:
        case planDeviceQuotaExceeded:
        case deviceIdentityUnavailable:
        case deviceIdentityDamaged:
            return true;
        default:
            return false;
    }
}

LocalizedText VeloraError::localizedText() const {
    return LocalizedText(kRows[value_].message);
}

std::optional<std::string> VeloraError::errorDescription() const {
    return L10n::text(localizedText());
}

const char* VeloraError::what() const noexcept {
    return kRows[value_].name;
}

}  // namespace velora
