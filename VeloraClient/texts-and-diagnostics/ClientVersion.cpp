/*
 * Looks the version text up in the bundle on each call, with a localized label for a missing or
 * non-text entry.
 */
#include "VeloraClient/texts-and-diagnostics/ClientVersion.h"

#include "VeloraClient/texts-and-diagnostics/L10n.h"
#include "platform/bundle/Bundle.h"

namespace velora::ClientVersion {

std::string version() {
    if (const auto value = bundle::infoValue("CFBundleShortVersionString")) {
        if (const auto* text = value->as<std::string>()) return *text;
    }
    return L10n::text("开发模式");
}

std::string display() {
    return version();
}

}  // namespace velora::ClientVersion
