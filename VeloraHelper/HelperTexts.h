#pragma once

#include "VeloraShared/LocalListenerReadiness/LocalListenerReadiness.h"

#include <string>
#include <vector>

// What the daemon answers its clients, exactly: the application translates a reply only when the
// whole text is a row of its text table, so these are a contract with it.
namespace velora::HelperTexts {

inline const std::string busy = "已有连接正在运行，请先断开。";
inline const std::string configuration = "服务拒绝配置或内核校验失败（E_HELPER_CONFIG）。";
inline const std::string tunnelDNS = "无法设置隧道 DNS（E_HELPER_DNS）。";
inline const std::string systemProxy = "系统代理设置失败（E_SYSTEM_PROXY）。";
inline const std::string otherOwner = "连接由其他客户端持有。";
inline const std::string restore = "系统代理恢复失败，后台服务正在重试（E_PROXY_RESTORE）。";

// "role:port" of each listener, joined by ", ".
inline std::string listeners(const std::vector<LocalListenerReadiness::Listener>& listeners) {
    std::string text;
    for (const auto& listener : listeners) {
        if (!text.empty()) text += ", ";
        text += listener.description();
    }
    return text;
}

inline std::string portInUse(const std::vector<LocalListenerReadiness::Listener>& taken) {
    return "本地端口已被占用（E_HELPER_PORT，" + listeners(taken) + "）。请重试。";
}
inline std::string launchFailed(int code) {
    return "无法启动 VPN 内核（E_HELPER_CORE，launch=" + std::to_string(code) + "）。";
}
// `exit` is the termination status, or "unknown" while the core still runs.
inline std::string endedBeforeReady(const std::string& exit, long long elapsedMilliseconds) {
    return "VPN 内核在就绪前退出（E_HELPER_CORE，exit=" + exit + "，elapsed=" + std::to_string(elapsedMilliseconds) +
           "ms）。";
}
inline std::string readinessTimedOut(const std::vector<LocalListenerReadiness::Listener>& pending,
                                     long long elapsedMilliseconds) {
    return "VPN 内核监听超时（E_HELPER_READY，pending=" + listeners(pending) +
           "，elapsed=" + std::to_string(elapsedMilliseconds) + "ms）。";
}
inline std::string coreExited(int status) {
    return "VPN 内核已退出（E_HELPER_CORE，exit=" + std::to_string(status) + "）。";
}

}  // namespace velora::HelperTexts
