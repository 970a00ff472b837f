#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/tests/WindowsTestSupport.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/ui/testing/UiDriver.h"
#include "testsupport/TempRoot.h"

namespace velora::testing {

// What the login and settings window tests start from: the headless application, user defaults in
// a temporary folder, a launch-at-login store over a fake back-end, and a device code the test can
// take away, as a keychain without one would.
struct PanelFixture {
    ui::testing::HeadlessApplication app;
    TempRoot root;
    UserDefaults defaults{root.path() / "defaults.plist"};
    std::shared_ptr<FakeLaunchAtLoginBackend> backend = std::make_shared<FakeLaunchAtLoginBackend>();
    std::shared_ptr<LaunchAtLoginStore> store =
        LaunchAtLoginStore::make({.backend = backend, .defaults = &defaults, .observeActivation = false});
    std::optional<std::string> deviceCode = "ab12";

    PanelFixture() { app.backend().setScreens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}}}); }

    auto deviceCodeReader() {
        return [this] {
            if (!deviceCode) throw std::runtime_error("no keychain");
            return *deviceCode;
        };
    }
};

}  // namespace velora::testing
