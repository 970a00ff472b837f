#include "VeloraHelper/HelperDaemon.h"

#include "VeloraHelper/CoreManager.h"
#include "VeloraHelper/FileLogSink.h"
#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperPolicy.h"
#include "VeloraHelper/LegacyTransport.h"
#include "VeloraHelper/ListenerDelegate.h"
#include "VeloraHelper/RunRoot.h"
#include "VeloraHelper/StoreToolServices.h"
#include "platform/files/Files.h"
#include "platform/xpc/XpcListener.h"
#include "runtime/SerialQueue.h"
#include "runtime/Signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <mutex>

namespace velora {
namespace {

// Other threads may still be running: end without static destructors.
[[noreturn]] void end(int status) {
    ::_exit(status);
}

// An end decided on the manager's queue follows replies it has just handed over. The service
// endpoint writes those before the reply call returns; the socket transport sends them from its
// connection threads, so the end waits until they are out.
class Ending {
public:
    void waitFor(std::shared_ptr<LegacyTransport> transport) {
        const std::scoped_lock guard(lock_);
        transport_ = std::move(transport);
    }

    [[noreturn]] void afterReplies(int status) {
        std::shared_ptr<LegacyTransport> transport;
        {
            const std::scoped_lock guard(lock_);
            transport = transport_;
        }
        if (transport) transport->waitForReplies();
        end(status);
    }

private:
    std::mutex lock_;
    std::shared_ptr<LegacyTransport> transport_;
};

CoreManager::Settings managerSettings(const DaemonOptions& options, const HelperPolicy& policy,
                                      const std::shared_ptr<Ending>& ending) {
    CoreManager::Settings settings;
    settings.systemRoot = options.systemRoot;
    settings.timings = options.timings;
    if (options.logFile) settings.logSink = std::make_shared<FileLogSink>(*options.logFile);
    settings.proxyServices = std::make_shared<StoreToolServices>(
        HelperPaths(options.systemRoot), policy.allowedUID, options.timings, settings.logSink, settings.stopDeadline);
    settings.exitProcess = [ending](int status) { ending->afterReplies(status); };
    return settings;
}

}  // namespace

void runHelperDaemon(const DaemonOptions& options) {
    // Before any thread exists, so every thread inherits the mask and SIGTERM reaches only the
    // signal source below; it is never ignored, which would discard it instead.
    try {
        blockSignals({SIGTERM});
    } catch (const std::exception&) {
        end(1);
    }

    if (::getuid() != 0) end(1);
    auto policy = HelperPolicy::load(options.systemRoot);
    if (!policy) end(1);

    auto ending = std::make_shared<Ending>();
    std::shared_ptr<CoreManager> manager;
    try {
        manager = CoreManager::create(policy->coreCode, managerSettings(options, *policy, ending));
    } catch (const std::exception&) {
        end(1);
    }

    // Sockets are made only where no one but root may replace them.
    HelperPaths paths(options.systemRoot);
    if (!files::isProtectedFolder(paths.socketFolder())) end(1);

    // Start folders of a run that died would otherwise keep their configuration (node credentials)
    // on disk for good.
    if (auto runRoot = RunRoot::openExisting(paths.runRoot())) runRoot->removeStaleStartFolders();

    // A SIGTERM that came during start-up ends the daemon by the default action, as it would have
    // before the signal was taken over.
    if (isSignalPending(SIGTERM)) {
        sigset_t terminate;
        sigemptyset(&terminate);
        sigaddset(&terminate, SIGTERM);
        pthread_sigmask(SIG_UNBLOCK, &terminate, nullptr);
        end(1);
    }
    SerialQueue signals("com.tesmora.helper.termination");
    // The stop's steps take from its deadline; what the manager's queue held before the stop does
    // not, and is cut off at the stop's limit, within the service's stop bound.
    auto cutOff = std::make_shared<std::once_flag>();
    QueueSource termination =
        signals.signalSource(SIGTERM, [manager, ending, cutOff, &signals, limit = options.timings.stopLimit()] {
            std::call_once(*cutOff, [&] { signals.asyncAfter(limit, [] { end(1); }); });
            manager->shutdown([ending](bool restored) { ending->afterReplies(restored ? 0 : 1); });
        });

    std::unique_ptr<ListenerDelegate> delegate;
    std::unique_ptr<xpc::XpcListener> listener;
    std::shared_ptr<LegacyTransport> legacy;
    try {
        if (options.systemVersion >= system::SystemVersion{13, 0}) {
            delegate = std::make_unique<ListenerDelegate>(manager, policy->clientCode, policy->allowedUID,
                                                          options.systemVersion);
            listener = std::make_unique<xpc::XpcListener>(paths.xpcEndpoint(), policy->allowedUID, *delegate);
            listener->resume();
        } else {
            legacy = std::make_shared<LegacyTransport>(manager, paths, *policy, options.timings.replyWait);
            ending->waitFor(legacy);
            legacy->start();
        }
    } catch (const std::exception&) {
        end(1);
    }

    for (;;) ::pause();
}

}  // namespace velora
