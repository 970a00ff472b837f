#include "VeloraHelper/CoreManager.h"

#include "VeloraHelper/CoreExecutable.h"
#include "VeloraHelper/CoreStartPlan.h"
#include "VeloraHelper/HelperTexts.h"
#include "VeloraHelper/StartFailure.h"
#include "VeloraShared/ConfigurationPolicy/ConfigurationPolicy.h"
#include "VeloraShared/HelperConstants/HelperConstants.h"
#include "platform/json/JsonReader.h"
#include "platform/process/Pipe.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <system_error>

namespace velora {

std::shared_ptr<CoreManager> CoreManager::create(std::optional<codesign::Requirement> coreCode, Settings settings) {
    std::shared_ptr<CoreManager> manager(new CoreManager(std::move(coreCode), std::move(settings)));
    // Ahead of anything a client asks, which the queue runs after it: the connection to the system
    // bus that every TUN start is served on, then the settings an earlier run left.
    manager->queue_.async([weak = manager->weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->dns_.keepConnected();
        self->recoverAtStartup();
    });
    return manager;
}

void CoreManager::recoverAtStartup() {
    if (recoverLeftSettings()) return;
    proxyLog_.error("the proxy settings an earlier run left applied could not be put back; retrying");
    const Duration interval = settings_.timings.recoveryRetry;
    recoveryRetry_ = queue_.every(interval, interval, [weak = weak_from_this()] {
        auto self = weak.lock();
        // A core in proxy mode recovered before its install; its own settings are its clean-up's.
        if (!self || self->systemProxy_->hasRecords() || !self->recoverLeftSettings()) return;
        self->recoveryRetry_.cancel();
    });
}

bool CoreManager::recoverLeftSettings() {
    try {
        systemProxy_->recover();
        return true;
    } catch (const std::exception&) {
        // The journal stays on disk for the next attempt; until then nothing is installed, and a
        // clean-up has nothing of this to put back.
        systemProxy_->forgetRecords();
        return false;
    }
}

CoreManager::CoreManager(std::optional<codesign::Requirement> coreCode, Settings settings)
    : settings_(std::move(settings)),
      paths_(settings_.systemRoot),
      coreCode_(std::move(coreCode)),
      dns_(settings_.systemRoot, &queue_, settings_.logSink, settings_.timings.tunnelDNS),
      systemProxy_(SystemProxy::create(SystemProxy::Settings{
          settings_.systemRoot, settings_.timings.proxyReapplyInterval, settings_.logSink, settings_.proxyServices})),
      startupLog_("com.tesmora.mac", "CoreStartup", settings_.logSink),
      proxyLog_("com.tesmora.mac", "SystemProxy", settings_.logSink),
      board_(std::make_shared<StatusBoard>(statusText())) {
    if (!settings_.exitProcess) settings_.exitProcess = [](int status) { ::_exit(status); };
}

void CoreManager::start(Bytes configuration, Owner owner, Reply reply) {
    queue_.async([self = shared_from_this(), configuration = std::move(configuration), owner,
                  reply = std::move(reply)]() mutable { self->startNow(std::move(configuration), owner, reply); });
}

void CoreManager::stop(Owner owner, Reply reply) {
    queue_.async([self = shared_from_this(), owner, reply = std::move(reply)] {
        if (self->owner_ && *self->owner_ != owner) {
            reply(false, HelperTexts::otherOwner);
            return;
        }
        if (!self->child_) {
            reply(true, "");
            return;
        }
        self->stopReplies_.push_back(reply);
        if (self->child_->isRunning())
            self->terminateChild(self->child_);
        else
            self->finish();
    });
}

void CoreManager::status(Reply reply) {
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto once = [answered, reply = std::move(reply)](bool running, const std::string& text) {
        if (!answered->exchange(true)) reply(running, text);
    };
    auto fallback = statusTimers_.asyncAfter(settings_.timings.statusPatience, [board = board_, once] {
        auto [running, text] = board->read();
        once(running, text);
    });
    queue_.async([self = shared_from_this(), once, fallback] {
        once(self->running(), self->statusText());
        fallback.cancel();
    });
}

void CoreManager::shutdown(std::function<void(bool restored)> completion) {
    // Now, not on the queue: a job ahead of the stop takes from it too.
    settings_.stopDeadline->begin(settings_.timings.stopBudget());
    queue_.async([self = shared_from_this(), completion = std::move(completion)] {
        if (!self->child_) {
            completion(true);
            return;
        }
        self->stopReplies_.push_back([completion](bool restored, const std::string&) { completion(restored); });
        if (self->child_->isRunning())
            self->terminateChild(self->child_);
        else
            self->finish();
    });
}

std::string CoreManager::statusText() const {
    return lastError_.empty() ? std::string(HelperConstants::version) : lastError_;
}

bool CoreManager::running() const {
    return ready_ && ready_->isRunning();
}

void CoreManager::publishStatus() {
    board_->post(ready_, statusText());
}

void CoreManager::startNow(Bytes configuration, Owner owner, Reply reply) {
    auto attempt = std::make_shared<StartAttempt>(std::move(reply));
    if (child_) {
        // Not a start at all: the attached core and its state stay as they are.
        attempt->answer(false, HelperTexts::busy);
        return;
    }

    Bytes validated;
    try {
        validated = ConfigurationPolicy::validate(configuration);
        attempt->plan = CoreStartPlan::of(JsonReader::parse(toString(validated), validated.size()));
    } catch (const std::exception&) {
        return reportStartupFailure(*attempt, StartFailure::refused());
    }

    std::vector<Listener> taken;
    for (const auto& listener : attempt->plan.listeners)
        if (LocalListenerReadiness::isListening(listener.port)) taken.push_back(listener);
    if (!taken.empty()) return reportStartupFailure(*attempt, StartFailure::portInUse(taken));

    auto core = openVerifiedCore(paths_, coreCode_);
    if (!core) return reportStartupFailure(*attempt, StartFailure::refused());
    auto runRoot = RunRoot::open(paths_.runRoot());
    if (!runRoot) return reportStartupFailure(*attempt, StartFailure::refused());
    runRoot_ = std::move(runRoot);
    std::string folder = crypto::Uuid::random().text();
    if (!runRoot_->createStartFolder(folder)) return reportStartupFailure(*attempt, StartFailure::refused());
    folder_ = folder;
    if (!runRoot_->writeConfiguration(folder, validated))
        return reportStartupFailure(*attempt, StartFailure::refused());

    auto configurationPath = runRoot_->path() / folder / "config.json";
    auto process = Process::make(std::move(*core), paths_.core().string(),
                                 {"run", "--disable-color", "-c", configurationPath.string()});
    // A helper killed where no service manager ends its children must not leave the core running,
    // with its tunnel and the tunnel's DNS. Launched on the queue's thread, which lasts as long as
    // the manager.
    process->endWithParent(SIGTERM);
    process->setKillGrace(settings_.timings.killGrace);
    errorReader_.reset();  // the previous core has ended, and with it its error output
    if (attempt->plan.dnsServers) {
        try {
            auto pipe = process::Pipe::make();
            process->setStandardError(std::move(pipe.writeEnd));
            errorReader_ = std::make_unique<DNSFailureReader>(std::move(pipe.readEnd), *attempt->plan.dnsServers,
                                                              settings_.logSink);
        } catch (const std::exception&) {
            // Without a pipe the core still runs; only its DNS failure lines go unread.
        }
    }
    process->setTerminationHandler([weak = weak_from_this()](Process& ended) {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.async([weak, process = ended.shared_from_this()] {
            if (auto self = weak.lock()) self->handleExit(process);
        });
    });
    attempt->core = process;
    child_ = process;
    owner_ = owner;
    lastError_.clear();
    publishStatus();

    try {
        process->launch();
    } catch (const std::system_error& error) {
        return reportStartupFailure(*attempt, StartFailure::launchFailed(error.code().value()));
    }
    attempt->launchedAt = std::chrono::steady_clock::now();
    waitForListeners(attempt);
}

void CoreManager::reportStartupFailure(StartAttempt& attempt, const StartFailure& failure) {
    if (failure.endsCore() && attempt.core) terminateChild(attempt.core);
    // A late failure of an older start must not overwrite the state of a newer core.
    if (!attempt.core || !child_ || child_ == attempt.core) lastError_ = failure.message();
    publishStatus();
    if (failure.isLogged()) startupLog_.error(failure.message());
    // A failed clean-up of the system proxy ends the daemon here, before the answer.
    if (failure.cleansUp()) finish();
    attempt.answer(false, failure.message());
}

void CoreManager::waitForListeners(const std::shared_ptr<StartAttempt>& attempt) {
    const double elapsed = attempt->elapsed();
    const auto milliseconds = static_cast<long long>(elapsed * 1000.0);
    const auto& process = attempt->core;

    if (child_ != process || !process->isRunning()) {
        std::string exit = process->isRunning() ? "unknown" : std::to_string(process->terminationStatus());
        return reportStartupFailure(*attempt, StartFailure::endedBeforeReady(exit, milliseconds));
    }

    const std::chrono::duration<double> limit = settings_.timings.startupTimeout;
    auto state = LocalListenerReadiness::startupState(attempt->plan.listeners, elapsed, settings_.probe, limit.count());
    // A core may open its listeners before its tunnel device is up; the device is waited for within
    // the same limit, after which the tunnel DNS fails on its own.
    const bool linkPending = attempt->plan.tunnel && elapsed < limit.count() && !dns_.linkReady();
    if (state.isReady() && !linkPending) {
        becomeReady(*attempt);
    } else if (state.isTimedOut()) {
        reportStartupFailure(*attempt, StartFailure::readinessTimedOut(state.pending(), milliseconds));
    } else {
        queue_.asyncAfter(settings_.timings.readinessPoll,
                          [self = shared_from_this(), attempt] { self->waitForListeners(attempt); });
    }
}

void CoreManager::becomeReady(StartAttempt& attempt) {
    if (attempt.plan.tunnel) {
        try {
            dns_.install();
        } catch (const std::exception&) {
            return reportStartupFailure(attempt, StartFailure::tunnelDNS());
        }
    }
    if (attempt.plan.proxyPort) {
        try {
            systemProxy_->install(*attempt.plan.proxyPort, queue_, [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                self->lastError_ = HelperTexts::systemProxy;
                self->publishStatus();
                if (self->child_) self->terminateChild(self->child_);
            });
        } catch (const std::exception&) {
            return reportStartupFailure(attempt, StartFailure::systemProxy());
        }
    }
    // Only now, with the system switched to it, does the core count as running.
    if (child_ == attempt.core && attempt.core->isRunning()) ready_ = attempt.core;
    publishStatus();
    attempt.answer(running(), statusText());
}

void CoreManager::terminateChild(const std::shared_ptr<Process>& process) {
    process->terminate();
    // A core that ignores SIGTERM is killed once the grace period is over, if it is still the one.
    // Never sooner, also during the helper's stop: on SIGTERM a core takes its routes, rules and
    // firewall tables down, which a kill would leave behind. A stop cut off first leaves it to its
    // parent-death signal and the unit's stop timeout.
    queue_.asyncAfter(settings_.timings.terminationGrace, [weak = weak_from_this(), target = std::weak_ptr(process)] {
        auto self = weak.lock();
        auto process = target.lock();
        if (self && process && self->child_ == process && process->isRunning()) process->kill();
    });
}

void CoreManager::handleExit(const std::shared_ptr<Process>& process) {
    if (child_ != process) return;  // no longer attached
    if (lastError_.empty() && process->terminationStatus() != 0)
        lastError_ = HelperTexts::coreExited(process->terminationStatus());
    publishStatus();
    finish();
}

void CoreManager::finish() {
    retry_ = ScopedTimer();
    dns_.remove();
    bool restored = true;
    try {
        systemProxy_->restore();
    } catch (const SystemProxy::OutOfDescriptors&) {
        // Running out of descriptors says nothing about the settings: everything stays as it is
        // (the core still counts as attached) and the clean-up runs again at the next tick.
        retry_ = queue_.asyncAfter(settings_.timings.proxyReapplyInterval, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->finish();
        });
        return;
    } catch (const std::exception&) {
        restored = false;
        lastError_ = HelperTexts::restore;
    }
    if (folder_ && runRoot_) runRoot_->remove(*folder_);
    folder_.reset();
    runRoot_.reset();
    child_.reset();
    ready_.reset();
    owner_.reset();
    publishStatus();

    auto replies = std::exchange(stopReplies_, {});
    for (const auto& reply : replies) {
        if (restored)
            reply(true, "");
        else
            reply(false, lastError_);
    }
    if (!restored) settings_.exitProcess(1);
}

}  // namespace velora
