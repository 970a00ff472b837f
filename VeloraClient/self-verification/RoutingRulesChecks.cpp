/*
 * Checks the routing rules in two modes: one shows that the built-in rules are in force with no
 * cache and no network, the other forces a refresh of the environment's own store. Both print the
 * rule counts and end through the environment's pass exit; a failed check throws
 * RoutingRules::Invalid.
 */
#include <filesystem>
#include <string>

#include "VeloraClient/self-verification/VerificationRun.h"
#include "platform/crypto/Uuid.h"

namespace velora::ServiceVerification {
namespace {

std::string counts(const RoutingRules& rules) {
    return "PROXY=" + std::to_string(rules.proxy_domain_suffix().size()) +
           "; DIRECT=" + std::to_string(rules.direct_domain_suffix().size()) +
           "; CIDR=" + std::to_string(rules.direct_ip_cidr().size());
}

}  // namespace

Task<void> verifyDefaultRules(VerificationRun& run) {
    // A cache that cannot exist yet, so that only the built-in rules can be in force.
    auto settings = run.env.privateRuleStore;
    settings.cacheURL = std::filesystem::temp_directory_path() / crypto::Uuid::random().text() / "rules.json";
    settings.fetch = offlineFetch;
    auto store = RoutingRuleStore::make(*run.env.executor, std::move(settings));

    const auto& bundled = run.env.bundledRules();
    // Without this check, missing built-in rules would compare equal to an empty current value in
    // holdsBundled().
    if (!bundled) throw RoutingRules::Invalid();
    auto holdsBundled = [&] {
        return store->current().get() == bundled && store->source().get() == RoutingRuleStore::Source::bundled;
    };
    if (!holdsBundled()) throw RoutingRules::Invalid();
    co_await store->refreshIfNeeded(true, run.env.executor->now());
    // The forced refresh has to fail, and the failure must leave the built-in rules in place.
    if (!store->refreshFailed().get() || !holdsBundled()) throw RoutingRules::Invalid();

    run.line("BUNDLED_DEFAULT_ACTIVE=true; OFFLINE_FALLBACK=true; " + counts(*bundled));
    // Flushed first, because pass() ends the process.
    run.flush();
    run.env.pass();
}

Task<void> verifyRoutingRules(VerificationRun& run) {
    auto store = run.env.routingRules();
    if (!co_await store->refreshIfNeeded(true, run.env.executor->now())) throw RoutingRules::Invalid();
    const auto& current = store->current().get();
    if (!current) throw RoutingRules::Invalid();
    run.line("ROUTING_RULES_FETCH=true; REVISION=" + current->revision() + "; " + counts(*current));
    run.flush();
    run.env.pass();
}

}  // namespace velora::ServiceVerification
