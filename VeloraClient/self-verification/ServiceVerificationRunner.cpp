#include <exception>
#include <string>

#include "VeloraClient/account/VeloraError.h"
#include "VeloraClient/connection/ServiceError.h"
#include "VeloraClient/self-verification/ServiceVerification.h"
#include "VeloraClient/self-verification/VerificationRun.h"
#include "VeloraClient/self-verification/VerificationSwitches.h"
#include "VeloraClient/texts-and-diagnostics/CodedError.h"
#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "platform/http/TransportError.h"

namespace velora::ServiceVerification {
namespace {

using VerificationSwitches::Mode;

std::string transportText(const http::TransportError& error) {
    namespace code = http::URLErrorCode;
    if (error.domain() == http::TransportError::urlErrorDomain) {
        switch (error.code()) {
            case code::cancelled:
                return "The request was cancelled.";
            case code::timedOut:
                return "The request timed out.";
            case code::unsupportedURL:
                return "The URL is not supported.";
            case code::cannotFindHost:
                return "The server's host name could not be found.";
            case code::cannotConnectToHost:
                return "Could not connect to the server.";
            case code::networkConnectionLost:
                return "The network connection was lost.";
            case code::httpTooManyRedirects:
                return "Too many redirects.";
            case code::notConnectedToInternet:
                return "The Internet connection appears to be offline.";
            case code::badServerResponse:
                return "The server's response was not valid.";
            case code::dataLengthExceedsMaximum:
                return "The response exceeds the maximum size.";
            case code::secureConnectionFailed:
                return "A secure connection to the server could not be made.";
            case code::serverCertificateHasBadDate:
            case code::serverCertificateUntrusted:
            case code::serverCertificateHasUnknownRoot:
            case code::serverCertificateNotYetValid:
                return "The server's certificate is not valid.";
            default:
                break;
        }
    }
    return error.domain() + " error " + std::to_string(error.code()) + ".";
}

// The mode's steps; the pass exit follows for every mode but the two routing-rules checks.
Task<void> dispatch(VerificationRun& run) {
    const Mode mode = VerificationSwitches::selectMode(run.env.arguments);
    if (mode == Mode::defaultRules) {
        co_await verifyDefaultRules(run);
        co_return;
    }
    if (mode == Mode::routingRules) {
        co_await verifyRoutingRules(run);
        co_return;
    }

    auto domains = run.env.domains();
    const bool refreshed = co_await domains->refresh();
    run.line(std::string("DOMAIN_CONFIG_REFRESH=") + (refreshed ? "true" : "false") +
             "; LOGIN_DOMAIN_COUNT=" + std::to_string(domains->current().get().loginDomains().size()));

    switch (mode) {
        case Mode::saveLogin:
            co_await verifySaveLogin(run);
            break;
        case Mode::restoreLogin:
            co_await verifyRestoreLogin(run);
            break;
        case Mode::modes:
            co_await run.requireIdleHelper(false);
            co_await verifyModes(run);
            break;
        case Mode::installService:
            co_await installService(run);
            break;
        case Mode::live:
            co_await run.requireIdleHelper(true);
            co_await verifyLiveTunnel(run);
            break;
        default:
            co_await run.requireIdleHelper(false);
            co_await verifyServiceStartStop(run);
            break;
    }
    run.env.helper->disconnect();
    run.line(passLine);
    run.flush();
    run.env.pass();
}

}  // namespace

bool VerificationRun::has(std::string_view name) const {
    return VerificationSwitches::has(env.arguments, name);
}

VerificationRun::Account VerificationRun::promptForAccount() {
    env.console->write("Test email: ");
    env.console->flush();
    auto email = env.readLine();
    if (!email) throw ServiceError(ServiceError::unavailable);
    auto password = env.readSecret("Test password: ");
    if (!password) throw ServiceError(ServiceError::unavailable);
    return Account{std::move(*email), std::move(*password)};
}

Task<void> VerificationRun::requireIdleHelper(bool translated) {
    const auto [running, text] = co_await env.helper->status();
    if (!running) co_return;
    if (translated) throw rejected(L10n::text("SERVICE_BUSY: 请先从菜单断开当前连接。"));
    throw rejected("SERVICE_BUSY");
}

std::shared_ptr<VPNController> VerificationRun::controller() {
    if (!controller_) controller_ = env.controller();
    return controller_;
}

Task<void> run(Environment environment) {
    VerificationRun run(std::move(environment));
    std::exception_ptr error;
    try {
        co_await dispatch(run);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    // The mode's own clean-ups have run as its frame unwound; a session it left open is stopped
    // before the line, so that a failed check leaves neither proxy nor tunnel behind.
    try {
        if (auto controller = run.existingController(); controller && controller->hasSession())
            co_await controller->stop();
    } catch (...) {
    }
    run.env.helper->disconnect();
    run.line(std::string(failurePrefix) + failureText(error));
    run.flush();
    run.env.fail();
}

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& localized) {
        if (auto description = localized.errorDescription()) return *description;
        if (const auto* coded = dynamic_cast<const CodedError*>(&localized))
            return coded->errorDomain() + " error " + std::to_string(coded->errorCode()) + ".";
        if (const auto* standard = dynamic_cast<const std::exception*>(&localized)) return standard->what();
    } catch (const http::TransportError& transport) {
        return transportText(transport);
    } catch (const CodedError& coded) {
        return coded.errorDomain() + " error " + std::to_string(coded.errorCode()) + ".";
    } catch (const std::exception& other) {
        return other.what();
    } catch (...) {
    }
    return "unknown error";
}

}  // namespace velora::ServiceVerification
