#pragma once

#include <filesystem>
#include <string_view>

namespace velora {

// The helper's fixed locations, resolved under the system root ("/" when installed).
class HelperPaths {
public:
    explicit HelperPaths(std::filesystem::path systemRoot) : root_(std::move(systemRoot)) {}

    // The run folder's absolute path on the installed system.
    static constexpr std::string_view runRootPath = "/private/var/run/com.tesmora.mac.vpnhelper";

    const std::filesystem::path& systemRoot() const { return root_; }
    std::filesystem::path helperFolder() const;
    std::filesystem::path policyFile() const;
    std::filesystem::path core() const;
    std::filesystem::path legacySocket() const;
    std::filesystem::path xpcEndpoint() const;
    std::filesystem::path runRoot() const;

private:
    std::filesystem::path root_;
};

}  // namespace velora
