#pragma once

#include "VeloraHelper/DNSFailureReader.h"
#include "VeloraHelper/HelperPaths.h"
#include "VeloraHelper/HelperTimings.h"
#include "VeloraHelper/RunRoot.h"
#include "VeloraHelper/StartAttempt.h"
#include "VeloraHelper/StartFailure.h"
#include "VeloraHelper/StatusBoard.h"
#include "VeloraHelper/StopDeadline.h"
#include "VeloraHelper/SystemProxy.h"
#include "VeloraHelper/TunnelDNS.h"
#include "VeloraShared/LocalListenerReadiness/LocalListenerReadiness.h"
#include "platform/codesign/Requirement.h"
#include "platform/crypto/Uuid.h"
#include "platform/process/Process.h"
#include "platform/syslog/Logger.h"
#include "runtime/Bytes.h"
#include "runtime/SerialQueue.h"
#include "runtime/TimerHandle.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velora {

// The daemon's one owner of the core process and of everything changed for it. Every field is
// read and written only on `queue_`; the public operations only queue their work and return, and
// every reply is called from the queue, but for a status the busy queue leaves to its board.
class CoreManager : public std::enable_shared_from_this<CoreManager> {
public:
    using Reply = std::function<void(bool, std::string)>;
    using Owner = crypto::Uuid;

    struct Settings {
        std::filesystem::path systemRoot = "/";
        // Whether a listener's port accepts a connection (the readiness poll's probe).
        std::function<bool(std::int64_t port)> probe = LocalListenerReadiness::isListening;
        HelperTimings timings;
        // The network services the system proxy switches (the allowed user's desktop stores).
        std::shared_ptr<const desktopproxy::ProxyServices> proxyServices;
        std::shared_ptr<syslog::LogSink> logSink = syslog::systemLog();
        // The helper's own stop, begun by `shutdown`; the store tool's runner takes from it.
        std::shared_ptr<StopDeadline> stopDeadline = std::make_shared<StopDeadline>();
        // Ends the daemon; runs on the queue's thread, so static destructors must not run.
        std::function<void(int)> exitProcess;
    };

    // Serves at once. As the queue's first job it puts back system proxy settings an earlier run
    // left applied (the stores' tools may take up to their deadline). When that fails the manager
    // still serves: the failure is logged, the journal stays, and the restore is tried again on the
    // queue until it succeeds (a proxy-mode start also recovers first, and so does the next run).
    static std::shared_ptr<CoreManager> create(std::optional<codesign::Requirement> coreCode, Settings settings);

    void start(Bytes configuration, Owner owner, Reply reply);
    void stop(Owner owner, Reply reply);
    // Answered on the queue, in order with everything else; while the queue is held up past the
    // status patience, from the state it last left. Running only while a core runs whose start
    // has succeeded, never during a start.
    void status(Reply reply);
    // The completion learns whether the clean-up it waited for put the system proxy back (true when
    // no core was attached, or none of its changes needed undoing). The first call begins the stop's
    // deadline, the timings' stop budget from now, which every store run from then on takes from,
    // those of jobs queued before it among them; the core keeps its whole termination grace.
    void shutdown(std::function<void(bool restored)> completion);

private:
    using Process = process::Process;
    using Listener = LocalListenerReadiness::Listener;

    CoreManager(std::optional<codesign::Requirement> coreCode, Settings settings);

    void startNow(Bytes configuration, Owner owner, Reply reply);
    // The one way a start fails, in this order: the core it launched is ended, `lastError` takes
    // the text, the start-up log gets its line, what nothing else will clean up is cleaned up, and
    // the client gets its answer.
    void reportStartupFailure(StartAttempt& attempt, const StartFailure& failure);
    // One readiness poll; it schedules the next one itself.
    void waitForListeners(const std::shared_ptr<StartAttempt>& attempt);
    void becomeReady(StartAttempt& attempt);
    void terminateChild(const std::shared_ptr<Process>& process);
    void handleExit(const std::shared_ptr<Process>& process);
    void finish();
    // One attempt to put back what an earlier run left applied; false when it failed.
    bool recoverLeftSettings();
    void recoverAtStartup();
    // Whether a core runs whose start succeeded: until then a core may be attached, but the
    // system is not yet switched to it.
    bool running() const;
    // Makes what status answers now what it answers while the queue is busy.
    void publishStatus();
    std::string statusText() const;

    Settings settings_;
    HelperPaths paths_;

    std::shared_ptr<Process> child_;
    std::shared_ptr<Process> ready_;  // `child_` once its start has succeeded; cleared with it
    std::optional<Owner> owner_;
    std::optional<std::string> folder_;  // a folder of runRoot_
    std::optional<RunRoot> runRoot_;
    std::vector<Reply> stopReplies_;
    std::string lastError_;
    const std::optional<codesign::Requirement> coreCode_;
    TunnelDNS dns_;  // watches on `queue_`, which it outlives
    std::shared_ptr<SystemProxy> systemProxy_;
    syslog::Logger startupLog_;
    syslog::Logger proxyLog_;
    std::unique_ptr<DNSFailureReader> errorReader_;
    ScopedTimer retry_;          // a clean-up waiting for descriptors
    ScopedTimer recoveryRetry_;  // while an earlier run's settings could not be put back
    std::shared_ptr<StatusBoard> board_;
    // The timers of the status patience, apart from `queue_`, which may be busy.
    SerialQueue statusTimers_{"com.tesmora.helper.status"};
    // Last, so it is stopped first: its jobs may still touch the fields above.
    SerialQueue queue_{"com.tesmora.helper.core"};
};

}  // namespace velora
