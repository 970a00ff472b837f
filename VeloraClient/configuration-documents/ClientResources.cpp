/*
 * Finds the configuration files shipped with the application by trying each candidate folder for
 * the resource bundle and returning the first path that exists.
 */
#include "VeloraClient/configuration-documents/ClientResources.h"

#include <string_view>
#include <system_error>

#include "platform/bundle/Bundle.h"

namespace velora::ClientResources {
namespace {

std::optional<std::filesystem::path> resource(std::string_view subFolder, std::string_view fileName) {
    const auto main = bundle::mainBundle();
    for (const auto& folder : {main->resourcesFolder(), main->folder()}) {
        // The error_code overloads keep a failed file-system query from throwing; it counts as not
        // found.
        std::error_code error;
        const auto resourceBundle = folder / bundleName;
        if (!std::filesystem::is_directory(resourceBundle, error)) continue;
        const auto location = resourceBundle / subFolder / fileName;
        // A bundle that lacks this file does not end the search; the next folder is still tried.
        if (std::filesystem::exists(location, error)) return location;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> domainConfigurationURL() {
    return resource("DomainConfiguration", "s.json");
}

std::optional<std::filesystem::path> routingRulesURL() {
    return resource("RoutingRules", "routing-rules.json");
}

}  // namespace velora::ClientResources
