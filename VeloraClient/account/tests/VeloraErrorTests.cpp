/*
 * Pins the user texts, log codes and device grouping of the VeloraError cases, and the message and
 * success flag of each NodeUpdateOutcome tested. The error table lists its rows in enum order, so
 * a row's index serves as both the expected case value and the number in the log code. Texts are
 * rendered through inLanguage with an explicit language, where true means Chinese, so those checks
 * do not depend on the current setting.
 */
#include "VeloraClient/account/VeloraError.h"

#include <gtest/gtest.h>

#include "VeloraClient/account/NodeUpdateOutcome.h"
#include "VeloraClient/account/tests/InLanguage.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLog.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora {
namespace {

using testing::inLanguage;

// A new case needs a row at the same position as in the enum. Reordering cases changes the numbers
// written to logs, and this test then fails.
TEST(VeloraError, EveryCaseHasItsMessageInBothLanguagesAndItsCode) {
    struct Row {
        VeloraError::Case value;
        std::string_view chinese;
        std::string_view english;  // the Chinese text where the table has no English entry
    };
    const Row rows[] = {
        {VeloraError::invalidResponse, "服务器响应异常，请稍后重试。", "Invalid server response. Try again later."},
        {VeloraError::invalidCredentials, "邮箱或密码错误，请重新登录。",
         "Incorrect email or password. Please sign in again."},
        {VeloraError::loginFailed, "登录失败，请检查邮箱、密码或账户状态。",
         "Sign-in failed. Check your email, password, or account status."},
        {VeloraError::invalidSubscription, "订阅地址无效，请使用 HTTPS 地址。",
         "Invalid subscription URL. Use an HTTPS URL."},
        {VeloraError::emptySubscription, "节点更新失败", "Failed to update servers"},
        {VeloraError::noPlan, "当前无套餐，续费后使用", "No active plan. Renew your subscription to continue."},
        {VeloraError::subscriptionExpired, "订阅链接已失效，请重新更新线路。",
         "The subscription link has expired. Update the server list again."},
        {VeloraError::subscriptionInterrupted, "订阅下载中断，请稍后重新更新线路。",
         "The subscription download was interrupted. Update the server list again later."},
        {VeloraError::invalidEnlink, "订阅凭证解密或校验失败，请更新客户端或联系服务商。",
         "Subscription credential decryption or validation failed. Update the app or contact your provider."},
        {VeloraError::requestRejected, "请求过于频繁，请稍后重试。", "Too many requests. Please try again later."},
        {VeloraError::deviceRequired, "请升级客户端，提交设备信息后重试。",
         "Update the client to submit device information, then try again."},
        {VeloraError::invalidDevice, "设备信息无效，请更新客户端后重试。",
         "Invalid device information. Update the client and try again."},
        {VeloraError::deviceLimitExceeded, "设备数量已达套餐上限，请在官网账号安全设置中移除不用的设备后重试。",
         "Your plan’s device limit has been reached. Remove unused devices in account security settings on the "
         "website, then try again."},
        {VeloraError::deviceNotAllowed, "此设备暂不能获取订阅，请在官网账号安全设置中检查设备后重新更新线路。",
         "This device cannot download the subscription. Check your devices in account security settings on the "
         "website, then update the server list again."},
        {VeloraError::planDeviceQuotaExceeded, "新套餐设备名额已用完，请在账号安全设置中释放名额后重新登录。",
         "新套餐设备名额已用完，请在账号安全设置中释放名额后重新登录。"},
        {VeloraError::serviceUnavailable, "服务暂不可用，请稍后重试。", "服务暂不可用，请稍后重试。"},
        {VeloraError::deviceIdentityUnavailable, "无法读取或保存设备标识，请解锁密钥环后重试。已有标识不会被自动重置。",
         "Cannot read or save the device identity. Unlock your keyring and try again. The existing identity has "
         "not been reset."},
        {VeloraError::deviceIdentityDamaged, "本地设备标识已损坏，请联系支持人员修复。为避免新增设备，未自动重置标识。",
         "The local device identity is damaged. Contact support to repair it. It has not been reset to avoid "
         "registering another device."},
    };
    // Stops before the loop when a case has no row; otherwise the missing case would go unchecked.
    // The loop relies on the table being complete.
    ASSERT_EQ(std::size(rows), static_cast<std::size_t>(VeloraError::caseCount));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const VeloraError error(rows[i].value);
        // Ties the row's position to the enum value, so two swapped rows fail here even if their
        // texts are right.
        EXPECT_EQ(error.value(), static_cast<VeloraError::Case>(i));
        EXPECT_EQ(inLanguage(error.localizedText(), true), rows[i].chinese);
        EXPECT_EQ(inLanguage(error.localizedText(), false), rows[i].english);
        // The description follows the language in effect at the time, so it is compared with the
        // same lookup and not with a fixed column of the table.
        EXPECT_EQ(error.errorDescription(), L10n::text(error.localizedText()));
        // errorCode takes an exception pointer, so the error is wrapped without being thrown. The
        // first row, invalidResponse, must give "VeloraClient.VeloraError:0" and the second the
        // same text ending in 1.
        EXPECT_EQ(DiagnosticLog::errorCode(std::make_exception_ptr(error)),
                  "VeloraClient.VeloraError:" + std::to_string(i));
    }
}

TEST(VeloraError, DeviceCodesMapExactlyAndDeviceErrorsAreTheSeven) {
    EXPECT_EQ(VeloraError::deviceError("device_required"), VeloraError::deviceRequired);
    EXPECT_EQ(VeloraError::deviceError("invalid_device"), VeloraError::invalidDevice);
    EXPECT_EQ(VeloraError::deviceError("device_limit_exceeded"), VeloraError::deviceLimitExceeded);
    EXPECT_EQ(VeloraError::deviceError("plan_device_quota_exceeded"), VeloraError::planDeviceQuotaExceeded);
    EXPECT_EQ(VeloraError::deviceError("device_not_allowed"), VeloraError::deviceNotAllowed);
    // The match is exact: another case, a trailing space, an empty code or a longer code that
    // contains a known one gives no error case, and the caller gets an empty optional.
    for (const char* other : {"DEVICE_REQUIRED", "device_required ", "", "employee_device_limit_exceeded"}) {
        EXPECT_EQ(VeloraError::deviceError(other), std::nullopt) << other;
    }
    EXPECT_EQ(VeloraError::deviceError(std::nullopt), std::nullopt);

    // Each case adds 1 or 0, so the total notices a case that joins or leaves the device group,
    // including one added to the enum later. Exchanging one member for another would keep the
    // total at 7, which is why some cases are also checked by name below.
    int deviceErrors = 0;
    for (int i = 0; i < VeloraError::caseCount; ++i)
        deviceErrors += VeloraError(static_cast<VeloraError::Case>(i)).isDeviceError();
    EXPECT_EQ(deviceErrors, 7);
    // A service outage is the nearest case outside the group: its row follows
    // planDeviceQuotaExceeded in the table, but it does not concern the device.
    EXPECT_FALSE(VeloraError(VeloraError::serviceUnavailable).isDeviceError());
    EXPECT_TRUE(VeloraError(VeloraError::deviceIdentityDamaged).isDeviceError());
    EXPECT_TRUE(VeloraError(VeloraError::deviceIdentityUnavailable).isDeviceError());
    EXPECT_TRUE(VeloraError(VeloraError::planDeviceQuotaExceeded).isDeviceError());
}

// The outcomes for no plan and for failure use the same English wording as VeloraError::noPlan and
// VeloraError::emptySubscription, so a change to either text has to be made in both tests.
TEST(NodeUpdateOutcome, MessagesAndSuccess) {
    EXPECT_EQ(inLanguage(localizedMessage(NodeUpdateOutcome::noPlan), false),
              "No active plan. Renew your subscription to continue.");
    EXPECT_EQ(inLanguage(localizedMessage(NodeUpdateOutcome::updated), true), "节点更新成功");
    EXPECT_EQ(inLanguage(localizedMessage(NodeUpdateOutcome::updated), false), "Servers updated successfully");
    EXPECT_EQ(inLanguage(localizedMessage(NodeUpdateOutcome::failed), false), "Failed to update servers");
    EXPECT_TRUE(success(NodeUpdateOutcome::updated));
    // Having no plan has its own message, but it still counts as an unsuccessful update, like a
    // failure.
    EXPECT_FALSE(success(NodeUpdateOutcome::noPlan));
    EXPECT_FALSE(success(NodeUpdateOutcome::failed));
}

}  // namespace
}  // namespace velora
