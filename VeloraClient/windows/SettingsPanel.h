#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/account/VeloraAccount.h"
#include "VeloraClient/configuration-documents/RoutingRuleStore.h"
#include "VeloraClient/connection/VPNController.h"
#include "VeloraClient/texts-and-diagnostics/DiagnosticLogUpload.h"
#include "VeloraClient/windows/LaunchAtLoginControl.h"
#include "VeloraClient/windows/LaunchAtLoginStore.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Button.h"
#include "platform/ui/Constraint.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/StackView.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"
#include "runtime/Clock.h"
#include "runtime/Task.h"

namespace velora {

class PrivilegedService;
class UserDefaults;

// The settings window: account, balance and device code, launch at login, the helper service and
// the connection with three service actions, the log upload and the latest announcement, the
// routing rules and the user's proxy domains. It keeps no account or connection state: every line
// is written by `update` from what its owner passes and from the stores it reads. Made on the
// first opening and kept; closing only hides it. Main thread.
class SettingsPanel : public std::enable_shared_from_this<SettingsPanel> {
public:
    using LogSender =
        std::function<Task<std::string>(DiagnosticLogUpload::Destination destination, std::string appVersion)>;

    // What `update` shows of the helper client and the session controller.
    struct ServiceState {
        bool installed = false;
        bool working = false;
        VPNController::State state = VPNController::State::idle;
        std::string message;
        bool busy = false;
        bool hasSession = false;
    };

    // What the window shows of the routing rules.
    struct RulesState {
        std::optional<RoutingRules> current;
        RoutingRuleStore::Source source = RoutingRuleStore::Source::unavailable;
        bool refreshFailed = false;
        std::optional<WallTime> lastSuccessfulUpdate;
        bool isUpdating = false;
    };

    // What the window reads from the rest of the application; every part unset takes the real one.
    struct Environment {
        std::shared_ptr<LaunchAtLoginStore> launchAtLoginStore;
        // The installation's device code; throws when there is none.
        std::function<std::string()> deviceCode;
        // Where the domain list is saved.
        UserDefaults* defaults;
        std::function<RulesState()> rules;
        // Forces a rule download.
        std::function<Task<void>()> refreshRules;
        // The source of the newest kept announcement, and the current configuration source.
        std::function<std::optional<std::string>()> announcementSource;
        std::function<std::string()> sourceAddress;
        std::function<void()> showLatestAnnouncement;
        // Medium date and time in the user's locale and zone.
        std::function<std::string(WallTime)> formatDate;
        // Sends the log; the uploader made with the window otherwise.
        LogSender sendLog;
    };

    // The three service actions are the owner's, each bound to one button.
    static std::shared_ptr<SettingsPanel> make(std::function<void()> installAction, std::function<void()> checkAction,
                                               std::function<void()> uninstallAction, Environment environment = {});

    void show();
    void update(const std::optional<VeloraAccount>& account, const PrivilegedService& helper, const VPNController& vpn);
    void update(const std::optional<VeloraAccount>& account, const ServiceState& service);
    // The service message line, shown unchanged.
    void setMessage(const std::string& text);

    // Called after the domain list was saved.
    std::function<void()> onDomainsSaved;
    // Where the settings window's log upload goes; asked at every upload.
    std::function<std::optional<DiagnosticLogUpload::Destination>()> logUploadDestination;

    // For tests and the toolkit.
    ui::Window& window() const { return *window_; }
    ui::Label& accountLine() const { return *account_; }
    ui::Label& balance() const { return *balance_; }
    ui::Label& deviceIdentifier() const { return *deviceIdentifier_; }
    ui::Label& status() const { return *status_; }
    ui::Label& connectionDetail() const { return *connectionDetail_; }
    ui::Label& message() const { return *message_; }
    ui::Label& rulesStatus() const { return *rulesStatus_; }
    ui::Label& rulesUpdatedAt() const { return *rulesUpdatedAt_; }
    ui::Label& domainMessage() const { return *domainMessage_; }
    ui::Label& uploadMessage() const { return *uploadMessage_; }
    ui::Button& installButton() const { return *install_; }
    ui::Button& checkButton() const { return *check_; }
    ui::Button& uninstallButton() const { return *uninstall_; }
    ui::Button& announcementButton() const { return *viewAnnouncement_; }
    ui::Button& uploadLogsButton() const { return *uploadLogs_; }
    ui::Button& updateRulesButton() const { return *updateRules_; }
    ui::Button& saveDomainsButton() const { return *saveDomains_; }
    ui::TextView& domainEditor() const { return *domainEditor_; }
    LaunchAtLoginControl& launchAtLogin() const { return *launchAtLogin_; }
    const std::vector<ui::Constraint>& constraints() const { return constraints_; }

private:
    SettingsPanel(std::function<void()> install, std::function<void()> check, std::function<void()> uninstall,
                  Environment environment);
    void build();
    void layout(ui::Size content);
    // The content height that holds the whole column: the window's own, or more where the
    // toolkit's text is taller.
    double neededHeight() const;

    void saveDomainList();
    void refreshRules();
    void showAnnouncement();
    void uploadDiagnosticLogs();
    void sendDiagnosticLogs();
    Task<void> upload(DiagnosticLogUpload::Destination used, DiagnosticLogUpload::Destination returned);
    void showUploadMessage(const std::string& text, bool failed);

    Environment environment_;
    std::function<void()> installAction_;
    std::function<void()> checkAction_;
    std::function<void()> uninstallAction_;

    std::shared_ptr<ui::Window> window_;
    std::shared_ptr<ui::Label> title_;
    std::shared_ptr<ui::Label> account_;
    std::shared_ptr<ui::Label> balance_;
    std::shared_ptr<ui::Label> deviceIdentifier_;
    std::shared_ptr<LaunchAtLoginControl> launchAtLogin_;
    std::shared_ptr<ui::Label> status_;
    std::shared_ptr<ui::Label> connectionDetail_;
    std::shared_ptr<ui::Label> modeHelp_;
    std::shared_ptr<ui::Label> message_;
    std::shared_ptr<ui::Button> install_;
    std::shared_ptr<ui::Button> check_;
    std::shared_ptr<ui::Button> uninstall_;
    std::shared_ptr<ui::Button> viewAnnouncement_;
    std::shared_ptr<ui::Button> uploadLogs_;
    std::shared_ptr<ui::Label> uploadMessage_;
    std::shared_ptr<ui::Label> domainTitle_;
    std::shared_ptr<ui::Label> domainHelp_;
    std::shared_ptr<ui::TextView> domainEditor_;
    std::shared_ptr<ui::ScrollView> scroll_;
    std::shared_ptr<ui::Label> rulesStatus_;
    std::shared_ptr<ui::Label> rulesUpdatedAt_;
    std::shared_ptr<ui::Button> updateRules_;
    std::shared_ptr<ui::Label> domainMessage_;
    std::shared_ptr<ui::Button> saveDomains_;
    std::shared_ptr<ui::StackView> column_;
    std::vector<ui::Constraint> constraints_;

    bool resizePending_ = false;
    bool uploadingLogs_ = false;
    std::optional<DiagnosticLogUpload::Destination> rejectedLogDestination_;
    double logUploadRetryTime_ = 0;
    DiagnosticLogUpload logUploader_;
};

// Medium date and time, as the user's regional settings write it.
std::string mediumDateTime(WallTime time);
// The same in a given locale ("en_US") and zone ("UTC").
std::string mediumDateTime(WallTime time, const std::string& locale, const std::string& zone);

}  // namespace velora
