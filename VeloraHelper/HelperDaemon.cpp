#include "VeloraHelper/HelperDaemon.h"

#include "VeloraHelper/CoreManager.h"
#include "VeloraHelper/FileLogSink.h"
#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperPolicy.h"
#include "VeloraHelper/LegacyTransport.h"
#include "VeloraHelper/ListenerDelegate.h"
#include "VeloraHelper/RunRoot.h"
#include "platform/xpc/XpcListener.h"
#include "runtime/SerialQueue.h"
#include "runtime/Signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <memory>
#include <thread>

namespace velora {
namespace {

// Other threads may still be running: end without static destructors.
[[noreturn]] void end(int status) {
    ::_exit(status);
}

// An end decided on the manager's queue follows replies it has just handed over; the socket
// transport sends those from its connection threads, so they get a moment to go out first.
[[noreturn]] void endAfterReplies(int status) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    end(status);
}

CoreManager::Settings managerSettings(const DaemonOptions& options) {
    CoreManager::Settings settings;
    settings.systemRoot = options.systemRoot;
    if (options.startupTimeout) settings.startupTimeout = *options.startupTimeout;
    if (options.terminationGrace) settings.terminationGrace = *options.terminationGrace;
    if (options.proxyReapplyInterval) settings.proxyReapplyInterval = *options.proxyReapplyInterval;
    if (options.logFile) settings.logSink = std::make_shared<FileLogSink>(*options.logFile);
    settings.exitProcess = endAfterReplies;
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

    std::shared_ptr<CoreManager> manager;
    try {
        manager = CoreManager::create(policy->coreCode, managerSettings(options));
    } catch (const std::exception&) {
        end(1);
    }

    // Start folders of a run that died would otherwise keep their configuration (node credentials)
    // on disk for good.
    HelperPaths paths(options.systemRoot);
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
    SignalSource termination = signals.signalSource(
        SIGTERM, [manager] { manager->shutdown([](bool restored) { endAfterReplies(restored ? 0 : 1); }); });

    std::unique_ptr<ListenerDelegate> delegate;
    std::unique_ptr<xpc::XpcListener> listener;
    std::unique_ptr<LegacyTransport> legacy;
    try {
        if (options.systemVersion >= system::SystemVersion{13, 0}) {
            delegate = std::make_unique<ListenerDelegate>(manager, policy->clientCode, policy->allowedUID,
                                                          options.systemVersion);
            listener = std::make_unique<xpc::XpcListener>(paths.xpcEndpoint(), policy->allowedUID, *delegate);
            listener->resume();
        } else {
            legacy = std::make_unique<LegacyTransport>(manager, paths, *policy);
            legacy->start();
        }
    } catch (const std::exception&) {
        end(1);
    }

    for (;;) ::pause();
}

}  // namespace velora
