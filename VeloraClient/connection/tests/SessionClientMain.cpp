// The application's stand-in in the test bundle: a signed program whose code identifies the client.
// Given "connect <system root> <xpc|socket>" it also plays the running application: it connects in
// automatic mode through the helper installed under that root, prints "connected" and keeps the
// session until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/connection/SystemProxyCheck.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraHelper/tests/HelperInstallation.h"
#include "platform/crypto/Uuid.h"
#include "runtime/GLibExecutor.h"
#include "runtime/TaskHandle.h"

using namespace velora;

int main(int argc, char** argv) {
    if (argc != 4 || std::string_view(argv[1]) != "connect") return 0;
    const std::filesystem::path root = argv[2];
    const bool xpc = std::string_view(argv[3]) == "xpc";

    GLibExecutor executor;
    PrivilegedService::Settings settings{root, ::getuid()};
    settings.usesServiceSocket = [xpc] { return xpc; };
    settings.replyLimit = testing::clientCallLimit;
    auto service = std::make_shared<PrivilegedService>(executor, settings);

    VPNController::Dependencies dependencies;
    dependencies.buildDocument = [](const VeloraNode&, bool, std::int64_t port, const std::string&, bool, bool) {
        return testing::proxyConfiguration(static_cast<int>(port));
    };
    dependencies.coreURL = [] { return std::optional<std::filesystem::path>("/core"); };
    dependencies.uniform = [](std::int64_t, std::int64_t) { return testing::freeLoopbackPort(); };
    dependencies.makeToken = [] { return crypto::Uuid::random().text(); };
    dependencies.waitUntilRoutesActive = []() -> Task<bool> { co_return true; };
    // The desktop user's own settings, as the product reads them (the test gives the user's login).
    dependencies.waitUntilProxyActive = [](std::int64_t port) { return SystemProxyCheck::waitUntilActive(port); };
    dependencies.isProxyActive = [](std::int64_t port) { return SystemProxyCheck::isActive(port); };
    dependencies.areRoutesActive = []() -> Task<bool> { co_return true; };
    dependencies.record = [](std::string_view, DiagnosticLog::Fields) {};
    auto controller = std::make_shared<VPNController>(executor, service, std::move(dependencies));

    const VeloraNode node{.id = 0, .name = "Tokyo 1", .protocolName = "vless", .uri = "vless://a@example.com:443"};
    spawn(executor, [&]() -> Task<void> {
        co_await controller->connect(node, ConnectionMode::automatic);
        if (controller->state.get() != VPNController::State::connected) {
            std::printf("not connected: %s\n", controller->message.get().c_str());
            std::exit(1);
        }
        std::puts("connected");
        std::fflush(stdout);
    });
    executor.run();
}
