#pragma once

#include <filesystem>
#include <string_view>

namespace velora {

// The helper's fixed locations, resolved under the system root ("/" when installed) by the table of
// locations: the programs and policy file, the sockets, the run folder and the journal each lie
// where Linux keeps such files.
class HelperPaths {
public:
    explicit HelperPaths(std::filesystem::path systemRoot) : root_(std::move(systemRoot)) {}

    // The run folder's name, and the proxy journal's in the helper folder.
    static constexpr std::string_view runRootPath = "/private/var/run/com.tesmora.mac.vpnhelper";
    static constexpr std::string_view journalPath =
        "/Library/PrivilegedHelperTools/com.tesmora.mac.vpnhelper/proxy-state.plist";

    const std::filesystem::path& systemRoot() const { return root_; }
    std::filesystem::path helperFolder() const;
    std::filesystem::path policyFile() const;
    std::filesystem::path core() const;
    std::filesystem::path legacySocket() const;
    std::filesystem::path xpcEndpoint() const;
    std::filesystem::path runRoot() const;
    std::filesystem::path journal() const;
    // The folder of both sockets: root's, searchable by the user who connects.
    std::filesystem::path socketFolder() const;

private:
    std::filesystem::path root_;
};

}  // namespace velora
