/*
 * Makes both panels from callbacks that return constants, so what is drawn does not depend on an
 * account, a keychain or the network. The caller supplies the launch-at-login store and, for
 * settings, the user defaults, which have to outlive the panel because only their address is
 * passed on.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "VeloraClient/windows/LoginPanel.h"
#include "VeloraClient/windows/SettingsPanel.h"
#include "platform/defaults/UserDefaults.h"

// The login and settings windows over fixed sample data, as the gui tests and the benchmarks show
// them on screen.
namespace velora::testing {

// The device code is copied into its callback, which runs after this function has returned.
inline std::shared_ptr<LoginPanel> sampleLoginPanel(std::shared_ptr<LaunchAtLoginStore> store,
                                                    std::string deviceCode = "ab12") {
    return LoginPanel::make({
        .launchAtLoginStore = std::move(store),
        .deviceCode = [deviceCode] { return deviceCode; },
        .websiteURL = [] { return std::string("https://www.example"); },
        .loginOrigins = [] { return std::vector<std::string>{"https://login.example"}; },
        .sourceAddress = [] { return std::string("https://oss.example/c.json"); },
    });
}

inline std::shared_ptr<SettingsPanel> sampleSettingsPanel(std::shared_ptr<LaunchAtLoginStore> store,
                                                          UserDefaults& defaults) {
    // The install, check and uninstall actions are left empty. The default rules state stands for
    // rules that have not been fetched yet.
    return SettingsPanel::make({}, {}, {},
                               {.launchAtLoginStore = std::move(store),
                                .deviceCode = [] { return std::string("ab12"); },
                                .defaults = &defaults,
                                .rules = [] { return SettingsPanel::RulesState{}; },
                                .announcementSource = [] { return std::optional<std::string>(); },
                                .sourceAddress = [] { return std::string("https://oss.example/c.json"); }});
}

}  // namespace velora::testing
