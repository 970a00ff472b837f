#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "VeloraClient/account/tests/AccountTestSupport.h"
#include "VeloraClient/connection/tests/FakeServiceConnection.h"
#include "VeloraClient/shell/MenuBarController.h"
#include "platform/desktop/FakeDesktop.h"
#include "platform/keychain/testing/FileKeychain.h"
#include "platform/statusitem/HeadlessStatusBar.h"
#include "runtime/ManualExecutor.h"
#include "testsupport/TempRoot.h"
#include "testsupport/https/HttpsTestServer.h"

namespace velora::testing {

// Every window call in order, as "show <email>|<message>", "busy 1", "message <text>", "close" ...
struct RecordingLoginWindow final : LoginWindow {
    void show(std::string_view email, std::string_view message) override {
        calls.push_back("show " + std::string(email) + "|" + std::string(message));
    }
    void setBusy(bool busy) override { this->busy = busy; }
    void setMessage(std::string_view message) override { calls.push_back("message " + std::string(message)); }
    void close() override { calls.push_back("close"); }
    void clear() override { calls.push_back("clear"); }
    std::vector<std::string> calls;
    bool busy = false;
};

struct RecordingNotice final : NoticeCard {
    void show(std::string_view message, bool success) override { shown.emplace_back(std::string(message), success); }
    std::vector<std::pair<std::string, bool>> shown;
};

struct RecordingSettings final : SettingsWindow {
    void update(const std::optional<VeloraAccount>&, const HelperServiceControl&, const VPNController&) override {
        ++updates;
    }
    void setMessage(std::string_view message) override { messages.emplace_back(message); }
    void show() override { ++shows; }
    int updates = 0;
    int shows = 0;
    std::vector<std::string> messages;
};

// Closing, by the user or by closeAndClear(), calls onClose as the window does.
struct RecordingRenewal final : RenewalWindow {
    void open(std::string_view url, std::string_view website) override {
        calls.push_back("open " + std::string(url) + " | " + std::string(website));
    }
    void openForSubaccount(std::string_view website) override { calls.push_back("subaccount " + std::string(website)); }
    void bringToFront() override { calls.push_back("front"); }
    void closeAndClear() override {
        calls.push_back("closeAndClear");
        close();
    }
    void close() {
        if (onClose) onClose();
    }
    std::vector<std::string> calls;
};

// The helper client: the scripted connection plus the installation state the shell reads.
class FakeHelperControl final : public HelperServiceControl {
public:
    bool installed() const override { return connection.installed(); }
    void refresh() override { connection.refresh(); }
    void validateClientContext() override { connection.validateClientContext(); }
    Task<void> install() override { return connection.install(); }
    Task<void> start(Bytes configuration) override { return connection.start(std::move(configuration)); }
    Task<void> stop() override { return connection.stop(); }
    Task<Status> status() override { return connection.status(); }
    void disconnect() override { connection.disconnect(); }
    bool working() const override { return workingValue; }
    std::string message() const override { return messageValue; }
    Subscription observeWillChange(std::function<void()>) override { return {}; }
    Task<void> install(bool) override;
    Task<void> uninstall() override;

    FakeServiceConnection connection;
    std::optional<std::exception_ptr> uninstallError;
    bool workingValue = false;
    std::string messageValue;
};

// A controller over the real account service (against a loopback login server), the real session
// controller over a scripted helper, recording windows, a headless status bar and virtual time.
class ShellRig {
    // The login server answers from its own thread with these until it is destroyed: declared
    // before it, they outlive it, also when a late request comes in while the rig is torn down.
    Bytes key_;
    std::mutex mutex_;
    std::map<std::string, HttpsReply> documents_;

public:
    ShellRig();
    ~ShellRig();

    std::shared_ptr<MenuBarController> make(std::vector<std::string> arguments = {"VeloraClient"});

    // Runs jobs due now (and posts from the server threads) until `done`.
    bool runUntil(const std::function<bool()>& done);

    // The login reply accepting an account whose subscription holds `nodeCount` nodes; the token
    // decides the renewal destination (an owner's token: the shop; a sub-account's; none: the website).
    void acceptLogins(int nodeCount, int level = 1, std::optional<std::string> token = std::string(64, 'a'));
    void refuseLogins(std::string reason, std::string code = "invalid_credentials", int status = 200);
    void saveLogin(std::string email = "alice@example.com", bool withAccount = true, int nodeCount = 0);
    static std::string nodeLines(int count);

    statusitem::HeadlessStatusItem& item() const;
    statusitem::MenuItem* menuItem(std::string_view action) const;
    std::vector<std::string> serverTitles() const;
    // The status menu's items by action, choosing as the tray host does.
    void choose(std::string_view action, std::int64_t tag = 0);

    ManualExecutor executor;
    TempRoot root;
    RecordedEvents events;
    HttpsTestServer server;
    std::shared_ptr<statusitem::HeadlessStatusBar> bar = std::make_shared<statusitem::HeadlessStatusBar>();
    std::shared_ptr<statusitem::StatusBar> previousBar;
    std::shared_ptr<desktop::FakeDesktopEvents> desktop = std::make_shared<desktop::FakeDesktopEvents>();
    std::shared_ptr<desktop::DesktopEvents> previousDesktop;
    std::shared_ptr<FakeHelperControl> helper = std::make_shared<FakeHelperControl>();
    // When set, the controller talks to this helper client instead of the scripted one.
    std::shared_ptr<HelperServiceControl> helperControl;
    std::unique_ptr<UserDefaults> defaults;
    std::shared_ptr<FileKeychain> keychain;
    std::shared_ptr<CredentialStore> credentials;
    // Where the controller's keychain calls run; none: the shared worker pool, as in the product.
    SavedLoginQueue::Worker keychainWorker;
    std::shared_ptr<VeloraService> velora;
    std::shared_ptr<VPNController> vpn;
    std::shared_ptr<RecordingLoginWindow> login = std::make_shared<RecordingLoginWindow>();
    std::shared_ptr<RecordingNotice> notice = std::make_shared<RecordingNotice>();
    std::shared_ptr<RecordingSettings> settings = std::make_shared<RecordingSettings>();
    // Every renewal window the controller built, oldest first.
    std::vector<std::shared_ptr<RecordingRenewal>> renewals;
    std::vector<std::string> copied;
    std::vector<std::string> opened;
    std::vector<std::string> updateChecks;
    // host -> answer of the latency probe (none: failed)
    std::map<std::string, std::optional<std::int64_t>> latencyAnswers;
    std::vector<std::string> probedHosts;
    // The domain configuration's downloads; the configuration server answers 503 unless a test says otherwise.
    DocumentDownload domainDownload = [](std::string) -> Task<DocumentReply> {
        co_return DocumentReply{true, 503, {}, 0};
    };

private:
    int subscriptionCount_ = 0;
};

}  // namespace velora::testing
