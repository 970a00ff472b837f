/*
 * Runs the helper's start-up check as one pass: local validation, then a status request, then at
 * most one installation followed by the same checks. result_ serves as both the cached answer and
 * the guard against a second pass. ServiceError::needsRepair is the only validation failure that
 * leads to installation; the others end with false.
 */
#include "VeloraClient/connection/StartupServicePreparation.h"

#include <exception>
#include <utility>

#include "VeloraClient/connection/ServiceError.h"

namespace velora {

StartupServicePreparation::StartupServicePreparation(std::shared_ptr<VPNServiceConnection> service, Recorder record)
    : service_(std::move(service)), record_(std::move(record)) {}

StartupServicePreparation::Recorder StartupServicePreparation::standardRecorder() {
    return [](std::string_view event, DiagnosticLog::Fields fields) {
        DiagnosticLog::shared().record(event, std::move(fields));
    };
}

void StartupServicePreparation::recordError(std::string_view event, const std::exception_ptr& error) {
    record_(event, {{"error", DiagnosticLog::errorCode(error)}});
}

Task<bool> StartupServicePreparation::prepare() {
    if (result_) co_return *result_;
    // Stored before the first co_await, so an overlapping call cannot start a second installation.
    // The failure paths rely on it, and only success overwrites it.
    result_ = false;
    service_->refresh();

    bool needsInstallation = false;
    try {
        service_->validateClientContext();
    } catch (const ServiceError& error) {
        if (error.value() != ServiceError::needsRepair) {
            recordError("service.startupRejected", std::current_exception());
            co_return false;
        }
        record_("service.startupMismatch", {});
        needsInstallation = true;
    } catch (...) {
        recordError("service.startupRejected", std::current_exception());
        co_return false;
    }

    if (!needsInstallation && service_->installed()) {
        // The error is kept for use after the handler, since the fallback installation is awaited
        // and co_await may not appear inside a catch block.
        std::exception_ptr unreachable;
        try {
            co_await service_->status();
        } catch (...) {
            unreachable = std::current_exception();
        }
        if (!unreachable) {
            result_ = true;
            record_("service.startupReady", {});
            co_return true;
        }
        recordError("service.startupUnreachable", unreachable);
    }
    co_return co_await installAndCheck();
}

Task<bool> StartupServicePreparation::installAndCheck() {
    record_("service.startupInstall", {});
    std::exception_ptr failure;
    try {
        co_await service_->install();
        service_->refresh();
        // Thrown into the handler below, so an install that returned normally but left no service
        // counts as a failure.
        if (!service_->installed()) throw ServiceError(ServiceError::unavailable);
        service_->validateClientContext();
        co_await service_->status();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        recordError("service.startupInstallFailed", failure);
        co_return false;
    }
    result_ = true;
    record_("service.startupInstallSucceeded", {});
    co_return true;
}

}  // namespace velora
