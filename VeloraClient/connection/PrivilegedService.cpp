/*
 * Decides whether the installed helper matches this application bundle, and installs or removes it
 * through an elevated shell script. install() and uninstall() first wait out a running operation,
 * then go through perform(), which holds the current operation in running_, carries it out and
 * hands the outcome to the callers queued on it. Both kinds check the source on a background
 * thread and drop the helper links before the script starts. perform() ends with refresh(), so the
 * installed flag follows the file on disk and not the script's result.
 */
#include "VeloraClient/connection/PrivilegedService.h"

#include <unistd.h>

#include <optional>
#include <utility>

#include "VeloraClient/connection/ClientResources.h"
#include "VeloraClient/connection/InstallationSource.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "VeloraShared/HelperConstants/SigningIdentity.h"
#include "platform/bundle/Bundle.h"
#include "platform/elevate/Elevation.h"
#include "platform/files/Files.h"
#include "platform/plist/PlistCodec.h"
#include "runtime/RunInBackground.h"

namespace velora {

namespace fs = std::filesystem;

namespace {

// A policy file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t maxPolicyBytes = 64 * 1024;

// The requirement text from the signature alone, without hashing the file again.
std::optional<std::string> requirementOf(const std::optional<fs::path>& path) {
    // A missing path and a signing error give the same empty result. Two empty results compare
    // equal, so a caller must make sure that one side of its comparison is set.
    if (!path) return std::nullopt;
    try {
        return SigningIdentity::requirement(*path, false);
    } catch (const SigningIdentity::SigningError&) {
        return std::nullopt;
    }
}

// A missing key and a value of another type both come back as none, so a caller handles them as
// one case.
std::optional<std::string> stringValue(const plist::PlistDict& dictionary, const char* key) {
    auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    const std::string* text = found->second.as<std::string>();
    return text ? std::optional(*text) : std::nullopt;
}

fs::path mainBundleFolder() {
    return bundle::mainBundle()->folder();
}

bool isApplicationBundle(const fs::path& folder) {
    return folder.extension() == ".app";
}

std::optional<fs::path> installationScript(const fs::path& bundleFolder) {
    auto resources = ClientResources::resourcesFolder(bundleFolder);
    if (!resources) return std::nullopt;
    fs::path script = *resources / "install-service.sh";
    // With an error code passed in, a failed lookup counts as an absent script instead of
    // throwing.
    std::error_code error;
    if (!fs::exists(script, error)) return std::nullopt;
    return script;
}

}  // namespace

std::shared_ptr<PrivilegedService> PrivilegedService::shared(MainExecutor& executor) {
    // Initialised once, so the executor of the first call is the one kept. The pointer lives on
    // the heap and is not deleted, so no destructor runs for it at process exit.
    static const auto instance =
        new std::shared_ptr<PrivilegedService>(std::make_shared<PrivilegedService>(executor, Settings{}));
    return *instance;
}

PrivilegedService::PrivilegedService(MainExecutor& executor, Settings settings)
    : executor_(executor), settings_(std::move(settings)), connectionID_(crypto::Uuid::random()) {
    refresh();
}

PrivilegedService::~PrivilegedService() = default;

fs::path PrivilegedService::resolve(std::string_view absolute) const {
    return files::resolve(settings_.systemRoot, absolute);
}

void PrivilegedService::refresh() {
    // A lookup error reads as not installed, since exists() then returns false without throwing.
    std::error_code error;
    isInstalled.set(fs::exists(resolve(HelperConstants::executable), error));
}

// Passes when no helper is installed, so callers that need one must test installed() themselves,
// as connect() and legacyCall() do. Otherwise the policy's client requirement must match the
// running application, its core requirement must match both the bundled and the installed core,
// and the bundled and installed helpers must match each other. A mismatch in any of these asks for
// a repair.
void PrivilegedService::validateClientContext() {
    const fs::path application = mainBundleFolder();
    if (!isApplicationBundle(application)) throw ServiceError(ServiceError::needsApp);
    if (!installed()) return;

    plist::PlistDict policy;
    try {
        plist::PlistValue root = plist::parse(files::readAll(resolve(HelperConstants::manifest), maxPolicyBytes));
        const auto* dictionary = root.as<plist::PlistDict>();
        if (!dictionary) throw ServiceError(ServiceError::needsRepair);
        policy = *dictionary;
    } catch (const std::exception&) {
        // Whatever standard exception reading or parsing raises, the caller sees needsRepair, the
        // same result as for a root that is not a dictionary.
        throw ServiceError(ServiceError::needsRepair);
    }
    const auto clientRequirement = stringValue(policy, "ClientRequirement");
    if (!clientRequirement || requirementOf(ClientResources::mainExecutable(application)) != clientRequirement)
        throw ServiceError(ServiceError::needsRepair);
    const auto coreRequirement = stringValue(policy, "CoreRequirement");
    if (!coreRequirement) throw ServiceError(ServiceError::needsRepair);
    const auto core = ClientResources::coreURL(application);
    // coreRequirement is known to be set by now, so an unreadable signature, which gives none,
    // cannot pass as a match here or in the next check.
    if (!core || requirementOf(core) != coreRequirement) throw ServiceError(ServiceError::needsRepair);
    if (requirementOf(resolve(HelperConstants::core)) != coreRequirement) throw ServiceError(ServiceError::needsRepair);
    // Both sides of this comparison are computed from files, so the bundled side is tested first:
    // two unreadable signatures would otherwise count as equal.
    const auto helper = requirementOf(ClientResources::helperCopy(application));
    if (!helper || requirementOf(resolve(HelperConstants::executable)) != helper)
        throw ServiceError(ServiceError::needsRepair);
}

Task<void> PrivilegedService::install(bool reenableDisabled) {
    // An installation already under way is this caller's too, unless it lacks the re-enabling
    // this caller asks for; any other operation is waited out first.
    while (running_) {
        // The local copy keeps the operation and its error alive after perform() has cleared
        // running_. The loop then tests running_ again, because another woken caller may have
        // started an operation first.
        auto running = running_;
        // For example, install(true) during a plain installation is not covered: it waits and then
        // runs its own. install(false) during a re-enabling one is covered and shares its result.
        const bool covers =
            running->kind == Operation::Kind::installation && (running->reenableDisabled || !reenableDisabled);
        co_await awaitEnd(running);
        if (covers) {
            if (running->error) std::rethrow_exception(running->error);
            co_return;
        }
    }
    co_await perform(Operation::Kind::installation, reenableDisabled);
}

// Joins a removal already under way and shares its error. After an installation it ignores that
// outcome and goes on to a removal of its own.
Task<void> PrivilegedService::uninstall() {
    while (running_) {
        auto running = running_;
        co_await awaitEnd(running);
        if (running->kind == Operation::Kind::removal) {
            if (running->error) std::rethrow_exception(running->error);
            co_return;
        }
    }
    co_await perform(Operation::Kind::removal, false);
}

// Signals only that the operation has ended; the caller reads the outcome from operation->error.
// The operation is taken by value so that it outlives the suspension.
Task<void> PrivilegedService::awaitEnd(std::shared_ptr<Operation> operation) {
    ReplyBox<void> ended;
    operation->waiters.push_back(ended);
    co_await ended;
}

Task<void> PrivilegedService::perform(Operation::Kind kind, bool reenableDisabled) {
    // Taken without a suspension since the caller saw no operation running: one prompt at a time.
    running_ = std::make_shared<Operation>(Operation{kind, reenableDisabled, nullptr, {}});
    working.set(true);
    std::exception_ptr error;
    try {
        if (kind == Operation::Kind::installation) {
            co_await runInstallation(reenableDisabled);
        } else {
            co_await runRemoval();
        }
    } catch (...) {
        // Held back until the steps below are done, so a failed operation also clears the working
        // flag, refreshes and wakes its waiters.
        error = std::current_exception();
    }
    // The slot is emptied and the error stored before any waiter is finished, so a woken caller
    // finds the outcome in place and may start the next operation.
    auto finished = std::exchange(running_, nullptr);
    finished->error = error;
    working.set(false);
    refresh();
    for (auto& waiter : finished->waiters) waiter.finish();
    if (error) std::rethrow_exception(error);
}

Task<void> PrivilegedService::checkSource(InstallationSource::Purpose purpose) {
    const fs::path application = mainBundleFolder();
    const uid_t user = settings_.userID;
    // A named callable: GCC 12 destroys a lambda temporary inside an awaited expression twice.
    auto check = [application, purpose, user] { return InstallationSource::isTrustworthy(application, purpose, user); };
    const bool trustworthy = co_await runInBackground(std::move(check));
    if (!trustworthy) {
        message.set(ServiceError(ServiceError::install).errorDescription().value_or(""));
        throw ServiceError(ServiceError::install);
    }
}

// Callers take zero alone as success. The default deadline of 15 minutes becomes 900000
// milliseconds.
Task<std::int32_t> PrivilegedService::runScript(std::vector<std::string> arguments) {
    co_return co_await elevate::runElevated(
        std::move(arguments), std::chrono::duration_cast<std::chrono::milliseconds>(settings_.installationDeadline));
}

Task<void> PrivilegedService::runInstallation(bool reenableDisabled) {
    message.set(L10n::text("安装或更新 VPN 服务需要管理员授权…"));
    const fs::path application = mainBundleFolder();
    if (!isApplicationBundle(application)) throw ServiceError(ServiceError::needsApp);
    const auto script = installationScript(application);
    if (!script) throw ServiceError(ServiceError::needsApp);
    co_await checkSource(InstallationSource::Purpose::installation);
    // Comes after the source check, so a refused source leaves the present links as they were. The
    // status() call below then has to open a new one.
    disconnect();

    // For user 501 the script receives "install", the bundle path and "501", followed by
    // "--reenable-disabled" only when that was asked for.
    std::vector<std::string> arguments{"/bin/sh", script->string(), "install", application.string(),
                                       std::to_string(settings_.userID)};
    if (reenableDisabled) arguments.emplace_back("--reenable-disabled");
    if (co_await runScript(std::move(arguments)) != 0) {
        message.set(ServiceError(ServiceError::install).errorDescription().value_or(""));
        throw ServiceError(ServiceError::install);
    }
    // Until this runs, the installed flag still dates from before the script, and on a first
    // installation the status call below would fail as unavailable.
    refresh();
    // Throws if the new helper cannot be reached or does not reply, so the success text is set
    // only after an answer has arrived.
    co_await status();
    message.set(L10n::text("VPN 服务已安装，后续连接无需重复输入管理员密码。"));
}

Task<void> PrivilegedService::runRemoval() {
    try {
        co_await stop();
    } catch (...) {
        // The removal goes on whatever the helper answered.
    }
    const fs::path application = mainBundleFolder();
    const auto script = installationScript(application);
    if (!script) throw ServiceError(ServiceError::needsApp);
    co_await checkSource(InstallationSource::Purpose::removal);
    // The stop above may itself have opened a link; it is dropped before the script takes the
    // helper away.
    disconnect();
    std::vector<std::string> arguments{"/bin/sh", script->string(), "uninstall"};
    if (co_await runScript(std::move(arguments)) != 0) throw ServiceError(ServiceError::install);
    message.set(L10n::text("VPN 服务已卸载。"));
}

}  // namespace velora
