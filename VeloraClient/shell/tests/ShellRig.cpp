/*
 * Builds the surroundings in which a menu bar controller runs under test. The constructor puts a
 * headless status bar and a fake desktop in the process-wide slots, answers the login host from a
 * table of documents, and builds the account service against it and the session over the scripted
 * helper; make() hands these to a new controller. Tests prepare logins through the table or the
 * keychain and read the outcome from recorded calls and the menu. One mutex guards the table,
 * which the server's thread reads. The rig must outlive its controllers, whose callbacks point
 * back into it.
 */
#include "VeloraClient/shell/tests/ShellRig.h"

#include <cstdlib>

#include "VeloraClient/account/tests/ServiceDevice.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Base64.h"
#include "platform/crypto/Random.h"

namespace velora::testing {
namespace {

// The controller's texts are asserted as the source texts: the run is a Chinese one.
[[maybe_unused]] const bool chineseRun = ::setenv("LANGUAGE", "zh_CN", 1) == 0;

}  // namespace

Task<void> FakeHelperControl::install(bool) {
    co_await connection.install();
}

Task<void> FakeHelperControl::uninstall() {
    connection.calls.push_back("uninstall");
    if (uninstallError) std::rethrow_exception(*uninstallError);
    co_return;
}

ShellRig::ShellRig() : key_(crypto::randomBytes(32)) {
    previousBar = statusitem::StatusBar::replaceSystem(bar);
    previousDesktop = desktop::DesktopEvents::replaceShared(desktop);
    server.setHandler([this](const RecordedRequest& request) {
        // Runs on the server's thread while the test may be changing the table. The reply is
        // copied out before the lock is released.
        std::lock_guard lock(mutex_);
        const auto found = documents_.find(request.target);
        return found == documents_.end() ? HttpsReply::withStatus(404) : found->second;
    });
    defaults = std::make_unique<UserDefaults>(root.path() / "defaults.plist");
    keychain = std::make_shared<FileKeychain>(root.path() / "keychain");
    credentials = std::make_shared<CredentialStore>(std::string(CredentialStore::defaultService), keychain);

    // The service connects by the name login.velora.test over TLS; the override leads that name to
    // the local server and the authority file makes its certificate acceptable.
    http::SessionConfig config = VeloraService::sessionConfiguration();
    config.testCertificateAuthorityFile = server.authorityFile();
    config.testResolveOverrides = {server.resolveOverride("login.velora.test")};
    const std::string origin = server.url("login.velora.test", "/");
    velora = VeloraService::make({
        .deviceProvider = [] { return serviceDevice(); },
        .session = VeloraService::makeSession(config),
        .enlinkDecoder = EnlinkDecoder(crypto::base64Encode(key_)),
        .domainProvider =
            [origin] {
                return DomainConfiguration::decode(toBytes(
                    R"({"oU":[")" + origin + R"("],"sU":"https://shop.velora.test","jU":"https://www.velora.test"})"));
            },
        .record = events.recorder(),
        .outboundServer = [](const VeloraNode& node) -> std::optional<std::string> { return node.name; },
    });

    VPNController::Dependencies dependencies;
    dependencies.buildDocument = [](const VeloraNode& node, bool, std::int64_t port, const std::string&, bool tun,
                                    bool systemProxy) {
        // A readable text in place of a real configuration: node n3 on port 2000 with tun gives
        // "n3 2000 tun", so a test can tell which node, port and options were chosen.
        return toBytes(node.name + " " + std::to_string(port) + (tun ? " tun" : "") + (systemProxy ? " proxy" : ""));
    };
    dependencies.coreURL = [] { return std::filesystem::path("/core"); };
    dependencies.uniform = [](std::int64_t low, std::int64_t) { return low; };
    dependencies.makeToken = [] { return std::string("token"); };
    dependencies.waitUntilRoutesActive = []() -> Task<bool> { co_return true; };
    dependencies.waitUntilProxyActive = [](std::int64_t) -> Task<bool> { co_return true; };
    dependencies.isProxyActive = [](std::int64_t) { return true; };
    dependencies.areRoutesActive = []() -> Task<bool> { co_return true; };
    dependencies.record = events.recorder();
    vpn = std::make_shared<VPNController>(executor, helper, std::move(dependencies));
}

ShellRig::~ShellRig() {
    // Runs before the members are destroyed, so the process-wide slots no longer hold this rig's
    // objects when its own pointers go.
    statusitem::StatusBar::replaceSystem(previousBar);
    desktop::DesktopEvents::replaceShared(previousDesktop);
}

std::shared_ptr<MenuBarController> ShellRig::make(std::vector<std::string> arguments) {
    ShellParts parts;
    parts.executor = &executor;
    parts.velora = velora;
    DomainConfigurationStore::Settings domainSettings;
    domainSettings.cacheURL = root.path() / "domain-config.json";
    domainSettings.download = [this](std::string url) { return domainDownload(std::move(url)); };
    domainSettings.defaults = defaults.get();
    domainSettings.record = events.recorder();
    domainSettings.systemRoot = root.path();
    parts.domains = DomainConfigurationStore::make(std::move(domainSettings));
    parts.vpn = vpn;
    // The session was built in the constructor over the scripted helper, so helperControl replaces
    // it for the controller's own calls only, and has to be set before make().
    parts.helper = helperControl ? helperControl : helper;
    parts.credentials = credentials;
    parts.keychainWorker = keychainWorker;
    parts.defaults = defaults.get();
    parts.login = login;
    parts.notice = notice;
    parts.makeSettings = [this](std::weak_ptr<MenuBarController>) { return settings; };
    parts.makeRenewal = [this] { return renewals.emplace_back(std::make_shared<RecordingRenewal>()); };
    parts.checkForUpdate = [this](std::optional<std::string> url) { updateChecks.push_back(url.value_or("")); };
    parts.startRoutingRuleUpdates = [] {};
    parts.measureLatency = [this](std::string host, std::int64_t) -> Task<std::optional<std::int64_t>> {
        probedHosts.push_back(host);
        const auto found = latencyAnswers.find(host);
        co_return found == latencyAnswers.end() ? std::nullopt : found->second;
    };
    parts.copyText = [this](std::string_view text) { copied.emplace_back(text); };
    parts.openURL = [this](std::string_view url) {
        opened.emplace_back(url);
        return true;
    };
    parts.record = events.recorder();
    parts.operatingSystemVersion = "Debian GNU/Linux 12 (bookworm); Linux 6.1.0";
    parts.arguments = std::move(arguments);
    return MenuBarController::make(std::move(parts));
}

bool ShellRig::runUntil(const std::function<bool()>& done) {
    return executor.runUntil(done, std::chrono::seconds(20));
}

std::string ShellRig::nodeLines(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // The digit completes the last group of the id, so ids repeat after ten nodes: node 12 has
        // the id of node 2, but its own host and name n12.
        text += "vless://0b4a1c5e-8c1d-4c5a-9f61-2a7a1d9c2b7" + std::to_string(i % 10) + "@n" + std::to_string(i) +
                ".nodes.example:443?security=tls&type=tcp#n" + std::to_string(i) + "\n";
    }
    return text;
}

void ShellRig::acceptLogins(int nodeCount, int level, std::optional<std::string> token) {
    std::lock_guard lock(mutex_);
    // Each subscription address is good for one download.
    const std::string path = "/s/" + std::to_string(++subscriptionCount_);
    documents_[path] = HttpsReply::withStatus(200, nodeLines(nodeCount));
    // The address is sealed with the key given to the service's decoder in the constructor, so
    // decoding it there yields this call's path on the login host.
    const std::string enlink =
        "v1." + crypto::base64Encode(crypto::aesGcmSeal(key_, toBytes(server.url("login.velora.test", path))));
    const std::string tokenField = token ? R"("token":")" + *token + "\"," : "";
    const std::string reply = R"({"status":1,"level":)" + std::to_string(level) + "," + tokenField +
                              R"("name":"alice","Enlink":")" + enlink + "\"}";
    server.setDefaultReply(HttpsReply::withStatus(404));
    for (const char* path : {"/api/v2/login"}) documents_[path] = HttpsReply::json(200, reply);
}

void ShellRig::refuseLogins(std::string reason, std::string code, int status) {
    std::lock_guard lock(mutex_);
    for (const char* path : {"/api/v2/login"}) {
        // The refusal is in the body's status 0, since the HTTP status is 200 by default. Code and
        // reason are pasted in unescaped, so they must not contain quotes or backslashes.
        documents_[path] =
            HttpsReply::json(status, R"({"status":0,"code":")" + code + R"(","reason":")" + reason + "\"}");
    }
}

void ShellRig::saveLogin(std::string email, bool withAccount, int nodeCount) {
    SavedCredentials saved;
    saved.email = std::move(email);
    saved.password = "secret";
    if (withAccount) saved.loginResponse = toBytes(R"({"status":1,"level":2,"name":"alice"})");
    if (nodeCount > 0) {
        std::vector<std::string> lines;
        const std::string text = nodeLines(nodeCount);
        // nodeLines() ends every line with a newline, so find() succeeds each time and start
        // reaches the size after the last line. Without that newline, end + 1 would wrap to 0 and
        // the loop would not end.
        for (std::size_t start = 0; start < text.size();) {
            const auto end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        saved.cachedNodeURIs = lines;
    }
    credentials->save(saved);
}

statusitem::HeadlessStatusItem& ShellRig::item() const {
    // The last item in the bar; a controller has to have put one there first, since back() on an
    // empty list is undefined.
    return *bar->items().back();
}

statusitem::MenuItem* ShellRig::menuItem(std::string_view action) const {
    return item().menu()->itemWithAction(action);
}

std::vector<std::string> ShellRig::serverTitles() const {
    std::vector<std::string> titles;
    // The server list is found by position, as the eighth entry of the menu; an entry added or
    // removed before it breaks this.
    const auto* servers = item().menu()->items()[7]->submenu().get();
    for (const auto& entry : servers->items()) titles.push_back(entry->isSeparator() ? "---" : entry->title());
    return titles;
}

void ShellRig::choose(std::string_view action, std::int64_t tag) {
    for (const auto& entry : item().menu()->items()) {
        // The mode items share one action, so the tag picks among them; for other actions the tag
        // is ignored and the first match is used.
        if (entry->action() == std::optional<std::string>(action) &&
            (action != "selectProxyChoice:" || entry->tag() == tag)) {
            item().openMenu();
            EXPECT_TRUE(item().choose(*entry)) << action << " is not enabled";
            return;
        }
    }
    ADD_FAILURE() << "no item " << action;
}

}  // namespace velora::testing
