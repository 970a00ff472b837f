#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "VeloraClient/connection/HTTPSProbe.h"
#include "VeloraClient/connection/TunnelRouteCheck.h"

namespace velora {

// Where the self-verification looks at the machine from outside the connection engine. The public
// endpoints are the connection engine's own, so both judge a connection by the same pages.
struct VerificationSettings {
    // Where the helper publishes the system proxy and its tunnel DNS entry.
    std::filesystem::path systemRoot = "/";

    std::filesystem::path routeTool = TunnelRouteCheck::Settings::defaultTool();
    // A public resolver: through the tunnel while one runs, else through the default route.
    std::string routeTarget = TunnelRouteCheck::Settings{}.publicIPv4;
    std::chrono::milliseconds routeDeadline{2000};
    std::size_t routeOutputCap = 65'536;

    // Answers "ip=<the caller's address>" among key=value lines.
    std::string tracePage = HTTPSProbe::Endpoints{}.trace;
    // Answers 204; also the direct probe of the live check.
    std::string noContentPage = HTTPSProbe::Endpoints{}.noContent;
    std::string successPage = HTTPSProbe::Endpoints{}.portal;
    std::chrono::milliseconds exitAddressIdle{12'000};
    std::chrono::milliseconds exitAddressTotal{15'000};
    std::size_t exitAddressMaxBytes = 65'536;

    std::chrono::milliseconds renewalIdle{20'000};
    std::chrono::milliseconds renewalTotal{60'000};

    std::filesystem::path transferTool = HTTPSProbe::client;

    // How long the helper has to put the proxies back after its client's link was dropped.
    std::chrono::milliseconds helperRestoreWait{3000};

    // Test runs only: the loopback servers' authority and name overrides.
    std::string testCertificateAuthorityFile;
    std::vector<std::string> testResolveOverrides;
};

}  // namespace velora
