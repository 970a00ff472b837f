#pragma once

#include <exception>
#include <filesystem>
#include <optional>

#include "platform/plist/PlistValue.h"
#include "platform/sysconfig/DynamicStore.h"
#include "platform/sysconfig/StoreSession.h"

namespace velora {

// The DNS entry of the tunnel while a TUN-mode core runs, published as a session key of the
// helper's own store session: it ends with the session, also when the helper dies without removing
// it. Runs on the core manager's queue.
class TunnelDNS {
public:
    class Failure : public std::exception {
    public:
        enum class Case { unavailable };
        Case value = Case::unavailable;
        const char* what() const noexcept override { return "tunnel DNS unavailable"; }
    };

    // Read by the application's self-verification too: key and value are a contract with it.
    static constexpr const char* key = "State:/Network/Service/com.tesmora.mac.vpnhelper/DNS";
    static constexpr const char* sessionName = "泰摩拉云服务 VPN DNS";
    static constexpr const char* serverAddress = "172.29.239.2";

    explicit TunnelDNS(const std::filesystem::path& systemRoot);

    // Replaces any earlier entry and its session.
    void install();
    // Never fails; the entry ends with the session in any case.
    void remove() noexcept;

    bool published() const { return store_.has_value(); }

    static plist::PlistValue value();

private:
    sysconfig::DynamicStore dynamicStore_;
    std::optional<sysconfig::StoreSession> store_;
};

}  // namespace velora
