#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VeloraClient/connection/InstallationSource.h"
#include "VeloraClient/connection/VPNServiceConnection.h"
#include "platform/crypto/Uuid.h"
#include "runtime/Clock.h"
#include "runtime/MainExecutor.h"
#include "runtime/Published.h"
#include "runtime/ReplyBox.h"
#include "runtime/Task.h"

namespace velora {

class HelperServiceLink;
class LegacyRPCChannel;
struct LegacyRequest;

// The application's one client of the privileged helper: whether it is installed and belongs to
// this build, its installation and removal, and the start, stop and status calls over the
// service socket (systems 13.0 and later) or the framed local socket. Main executor only; made by
// std::make_shared, since callbacks from other threads hold it weakly.
class PrivilegedService : public VPNServiceConnection, public std::enable_shared_from_this<PrivilegedService> {
public:
    struct Settings {
        // Where the helper's absolute paths lie; "/" for the installed product.
        std::filesystem::path systemRoot = "/";
        // The user the installed helper serves: this process's real user.
        uid_t userID = ::getuid();
        // How long the administrator prompt and the script may take before the prompt is killed.
        Duration installationDeadline = std::chrono::minutes(15);
        // The limit of one reply, on either transport.
        Duration replyLimit = std::chrono::seconds(15);
        // Whether the system is new enough for the service socket (else the framed local socket).
        std::function<bool()> usesServiceSocket = defaultUsesServiceSocket;
    };

    static bool defaultUsesServiceSocket();

    // The process-wide client on the application's main executor, never released.
    static std::shared_ptr<PrivilegedService> shared(MainExecutor& executor);

    PrivilegedService(MainExecutor& executor, Settings settings);
    // Releases the links without ending them.
    ~PrivilegedService() override;

    // A file exists at the helper's executable path, as of the last refresh().
    Published<bool> isInstalled{false};
    // An installation or removal is under way.
    Published<bool> working{false};
    // The last status text of an installation or removal.
    Published<std::string> message;

    bool installed() const override { return isInstalled.get(); }
    void refresh() override;
    void validateClientContext() override;
    Task<void> install() override { return install(false); }
    Task<void> install(bool reenableDisabled);
    Task<void> uninstall();
    Task<void> start(Bytes configuration) override;
    Task<void> stop() override;
    Task<Status> status() override;
    void disconnect() override;

    const crypto::Uuid& connectionID() const { return connectionID_; }
    bool hasLink() const;

private:
    // One installation or removal; later callers await its outcome.
    struct Operation {
        enum class Kind { installation, removal } kind;
        bool reenableDisabled = false;
        std::exception_ptr error;
        std::vector<ReplyBox<void>> waiters;
    };

    std::filesystem::path resolve(std::string_view absolute) const;
    Task<void> perform(Operation::Kind kind, bool reenableDisabled);
    Task<void> runInstallation(bool reenableDisabled);
    Task<void> runRemoval();
    static Task<void> awaitEnd(std::shared_ptr<Operation> operation);
    Task<void> checkSource(InstallationSource::Purpose purpose);
    Task<std::int32_t> runScript(std::vector<std::string> arguments);

    Task<Status> send(std::string_view selector, const Bytes* configuration);
    Task<std::shared_ptr<HelperServiceLink>> connect();
    Task<Status> call(std::string_view selector, const Bytes* configuration);
    Task<Status> legacyCall(const LegacyRequest& request, bool isStop);
    Task<std::string> helperCopyRequirement();

    MainExecutor& executor_;
    Settings settings_;
    std::shared_ptr<HelperServiceLink> connection_;
    std::shared_ptr<LegacyRPCChannel> legacyConnection_;
    crypto::Uuid connectionID_;
    // Counts disconnect() calls: a link whose making straddled one is dropped.
    std::uint64_t disconnects_ = 0;
    std::shared_ptr<Operation> running_;
};

}  // namespace velora
