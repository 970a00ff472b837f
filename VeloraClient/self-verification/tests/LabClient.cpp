/*
 * Sets up a complete client installation in the lab's client namespace and starts the client under
 * test on it. The constructor brings up the fake servers, lays out the bundle, writes the helper's
 * policy and starts the daemon; later calls change one of these parts for a test. The
 * configuration file ties them together: writeConfig puts the servers' addresses and the folders
 * into it, and each started client is handed its path. Calls that rewrite the configuration also
 * reset file ownership, so their order matters.
 */
#include "VeloraClient/self-verification/tests/LabClient.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>

#include "VeloraClient/configuration-documents/ClientResources.h"
#include "platform/desktopproxy/ProxyStoreKind.h"
#include "testsupport/ChildProcess.h"

namespace velora::testing {

namespace fs = std::filesystem;

// The namespace is entered in the initializer list, so the API and the helper installation made in
// the body already belong to it; the pages are given the internet namespace instead. The lab is
// kept by reference and must outlive this object.
LabClient::LabClient(const NetworkLab& lab, Transport transport) : lab_(lab), inside_(lab.client()) {
    pages_.emplace(lab.internet());
    api_.emplace();
    installation_ = std::make_unique<HelperInstallation>(transport);
    // The desktop user logs in with proxies of their own; the client reads them in that session.
    installation_->addServices();

    client_ = installation_->root() / "client";
    app_ = client_ / "Tesmora.app";
    authority_ = client_ / "authority.pem";
    configFile_ = client_ / "test-config.json";
    const fs::path resources = app_ / "Contents/Resources" / ClientResources::bundleName;
    // copy_file creates no parent folders, so every target folder is made first.
    fs::create_directories(resources / "Core");
    fs::create_directories(app_ / "Contents/Library/Helpers");
    fs::create_directories(app_ / "Contents/MacOS");
    fs::create_directories(client_ / "keychain");
    fs::copy_file(VELORA_CLIENT_UNDER_TEST, executable());
    // Beside the client, as the product ships it: the client's user may not reach the build tree
    // (a checkout in a private folder).
    fs::copy_file(VELORA_ROUTE_TOOL, routeTool());
    std::ofstream(app_ / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>VeloraClient</string></dict></plist>\n";
    // The target folder already exists because of "Core", so this copy merges into it. The core is
    // added afterwards, in the folder made above.
    fs::copy(VELORA_RESOURCES_FOLDER, resources, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    fs::copy_file(installation_->core(), resources / "Core/sing-box");
    fs::copy_file(installation_->helperFolder() / "VeloraHelper", app_ / "Contents/Library/Helpers/VeloraHelper");
    fs::copy_file(installation_->helperFolder() / "VeloraProxyStore",
                  app_ / "Contents/Library/Helpers/VeloraProxyStore");
    // The client's user reads this copy; the configuration and CURL_CA_BUNDLE both name it.
    fs::copy_file(api_->authorityFile(), authority_);

    auto policy = installation_->defaultPolicy();
    // The requirement is computed from the copied program, so the copy must exist by now, and the
    // policy is written before the daemon starts.
    policy["ClientRequirement"] = HelperInstallation::requirementOf(executable());
    installation_->writePolicy(policy);
    scriptCore();
    startHelper();
    // Comes last because it also hands everything under client_, the bundle included, to the
    // client's user.
    writeConfig();
}

void LabClient::scriptCore(const nlohmann::json& extra) {
    nlohmann::json script = {{"forward", {{"source", nodeAddress}}}};
    // Replaces whole top-level keys: an extra "forward" takes the place of the default object,
    // while a new key such as "tunnelLog" is added beside it.
    script.update(extra);
    installation_->scriptCore(script);
}

void LabClient::writeConfig(const nlohmann::json& extra) {
    // Built afresh on each call, so extras from an earlier call are lost. The rules' address is
    // the domain source with its last path segment exchanged: ".../a.json" becomes
    // ".../routing-rules.json".
    nlohmann::json config = {
        {"systemRoot", installation_->root().string()},
        {"dataFolder", client_.string()},
        {"mainBundleFolder", app_.string()},
        {"keychainFolder", (client_ / "keychain").string()},
        {"certificateAuthorityFile", authority_.string()},
        {"resolveOverrides", api_->resolveOverrides()},
        {"domainSource", api_->domainSource()},
        // Answered 404 by the API: the rules in force stay the bundled ones.
        {"routingRulesSource", api_->domainSource().substr(0, api_->domainSource().rfind('/')) + "/routing-rules.json"},
        {"enlinkKey", api_->enlinkKey()},
        {"serviceSocket", installation_->transport() == Transport::xpc},
        {"routeTool", routeTool().string()},
        {"routeTarget", NetworkLab::resolver},
        {"tracePage", pages_->url(LabPages::tracePath)},
        {"noContentPage", pages_->url(LabPages::noContentPath)},
        {"successPage", pages_->url(LabPages::successPath)},
    };
    config.update(extra);
    std::ofstream(configFile_, std::ios::trunc) << config.dump();
    // The client runs as the helper's user and keeps its own files here.
    for (const auto& entry : fs::recursive_directory_iterator(client_))
        if (::chown(entry.path().c_str(), allowedUID, allowedUID) != 0) throw std::runtime_error("chown");
    // The iterator doesn't yield the folder it starts from, so that one needs its own call.
    if (::chown(client_.c_str(), allowedUID, allowedUID) != 0) throw std::runtime_error("chown");
}

// Returns once the daemon serves, so a client started next finds its endpoint. Otherwise the
// daemon's own output goes into the exception.
void LabClient::startHelper() {
    installation_->startDaemon();
    if (!installation_->waitUntilServing())
        throw std::runtime_error("the helper did not serve: " + installation_->daemonOutput());
}

// Waits for the process to end, so that afterwards nothing serves the endpoint and the policy can
// be changed before another startHelper().
void LabClient::stopHelper() {
    installation_->signalDaemon(SIGTERM);
    if (!installation_->waitForDaemonExit()) throw std::runtime_error("the helper did not end");
}

// Call this after any writeConfig(): app_ lies under client_, so a later writeConfig() would give
// the bundle back to the client's user.
void LabClient::useRealInstallationScript() {
    const fs::path script = app_ / "Contents/Resources/install-service.sh";
    // The marker is written first, so it shows that the script ran even when the installer
    // refuses. exec makes the installer's exit status the script's own, and "$@" passes the
    // client's arguments on unchanged.
    std::ofstream(script, std::ios::trunc)
        << "#!/bin/sh\n: > '" << scriptRan().string() << "'\nexec /bin/sh '" << INSTALL_SERVICE_SCRIPT << "' --root '"
        << installation_->root().string() << "' --codesign '" << CODESIGN_TOOL_PATH << "' \"$@\"\n";
    fs::permissions(script, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(app_))
        if (::lchown(entry.path().c_str(), 0, 0) != 0) throw std::runtime_error("chown");
    if (::chown(app_.c_str(), 0, 0) != 0) throw std::runtime_error("chown");
}

std::vector<std::string> LabClient::command(const std::vector<std::string>& switches) const {
    std::vector<std::string> argv{executable().string(), "--test-config", configFile_.string()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    return argv;
}

PtyProcess::Options LabClient::options(bool asRoot) const {
    std::vector<std::string> environment{"HOME=" + client_.string(), "LANGUAGE=en_US", "PATH=/usr/bin:/bin",
                                         "CURL_CA_BUNDLE=" + authority_.string()};
    if (!asRoot) {
        // The desktop user's login: their desktop settings, runtime folder and session bus.
        const auto& user = installation_->desktopUser();
        environment.push_back("XDG_CONFIG_HOME=" + (user.home() / ".config").string());
        environment.push_back("XDG_RUNTIME_DIR=" + user.runtimeFolder().string());
        environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (user.runtimeFolder() / "bus").string());
        environment.push_back("XDG_CURRENT_DESKTOP=GNOME");
    }
    // Without a user the client keeps the identity of the test process, and the desktop variables
    // above are left out.
    return {.environment = environment, .user = asRoot ? std::nullopt : std::optional<uid_t>(allowedUID)};
}

std::unique_ptr<PtyProcess> LabClient::start(const std::vector<std::string>& switches, bool asRoot) const {
    return std::make_unique<PtyProcess>(command(switches), options(asRoot));
}

std::unique_ptr<PtyProcess> LabClient::startWithConsent(const std::vector<std::string>& switches) const {
    const fs::path folder = installation_->root() / "consent";
    fs::create_directories(folder);
    fs::copy_file(VELORA_CONSENT, folder / "pkexec", fs::copy_options::overwrite_existing);
    // The setuid bit (04000) makes the program run as its owner whoever calls it. It's set after
    // the copy, which brings the source's mode along.
    fs::permissions(folder / "pkexec", fs::perms(04755));
    // The consent program takes its folder and the user id first, then the client's complete
    // command line. It's started as root, hence options(true).
    std::vector<std::string> argv{VELORA_CONSENT, folder.string(), std::to_string(allowedUID)};
    for (auto& part : command(switches)) argv.push_back(std::move(part));
    return std::make_unique<PtyProcess>(argv, options(true));
}

std::optional<int> LabClient::signIn(PtyProcess& run) {
    // A prompt that doesn't come usually means the run has ended, so its status is returned for
    // the test to judge. The wait is long because the client refreshes its domain configuration
    // and makes its first checks before it asks.
    if (!run.waitFor("Test email: ", std::chrono::seconds(30))) return run.wait();
    run.type("Tester@Velora.TEST\n");
    if (!run.waitFor("Test password: ")) return run.wait();
    run.type("s3cret pass\n");
    // All connecting and sampling follows the password, which needs the longer limit.
    return run.wait(std::chrono::seconds(150));
}

std::vector<std::string> LabClient::resultLines(const PtyProcess& run) {
    std::vector<std::string> lines;
    for (auto line : run.lines()) {
        for (const std::string prompt : {"Test email: ", "Test password: "})
            if (line.starts_with(prompt)) line.erase(0, prompt.size());
        // An exact comparison is enough here, as signIn types the address without spaces around
        // it.
        if (!line.empty() && line != "Tester@Velora.TEST") lines.push_back(line);
    }
    return lines;
}

std::optional<plist::PlistValue> LabClient::systemProxies() const {
    // Reads the GNOME store, the desktop that options() names to the client.
    return installation_->proxiesOf(std::string(desktopproxy::ProxyStoreKind::gnome().name));
}

bool LabClient::coreRunning() const {
    // Judged by the installation's start folders and not by a process list: a single remaining
    // folder counts as running.
    return !installation_->startFolders().empty();
}

bool LabClient::tunnelPresent() const {
    // Names the client namespace itself, so the answer doesn't depend on the calling thread's. Any
    // failure of the command, not just a missing link, reads as absent.
    return runProcess({"/usr/sbin/ip", "-n", lab_.client(), "link", "show", NetworkLab::tunnel}).succeeded();
}

}  // namespace velora::testing
