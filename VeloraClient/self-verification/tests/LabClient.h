#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "VeloraHelper/tests/HelperInstallation.h"
#include "platform/plist/PlistValue.h"
#include "testsupport/FakeAccountApi.h"
#include "testsupport/LabPages.h"
#include "testsupport/NamespaceEntry.h"
#include "testsupport/NetworkLab.h"
#include "testsupport/PtyProcess.h"

namespace velora::testing {

// The client under test installed in the network lab as a person's machine has it: inside the
// lab's client namespace (entered by the calling thread for the object's life) the real helper
// daemon installed by the real installation script and serving the lab's user, the stand-in core
// forwarding from the node's address 10.77.0.3, the fake account API, and an application bundle
// whose program is the client under test; the public pages in the lab's internet namespace.
// Throws std::runtime_error when any part cannot be set up.
class LabClient {
public:
    static constexpr const char* nodeAddress = "10.77.0.3";

    // The helper serves the service socket (systems 13.0 and later) or the framed local socket.
    explicit LabClient(const NetworkLab& lab, Transport transport = Transport::xpc);

    // The stand-in core's script for the next starts: forwarding from the node's address, changed
    // by `extra`.
    void scriptCore(const nlohmann::json& extra = nlohmann::json::object());
    // The client's test configuration, changed by `extra`.
    void writeConfig(const nlohmann::json& extra = nlohmann::json::object());
    void startHelper();
    void stopHelper();

    // The client as the helper's user (or as root), on a terminal of its own.
    std::unique_ptr<PtyProcess> start(const std::vector<std::string>& switches, bool asRoot = false) const;
    // The client as the helper's user on a machine whose administrator consents to every elevation
    // (a setuid "pkexec" seen only by the client's own mount namespace).
    std::unique_ptr<PtyProcess> startWithConsent(const std::vector<std::string>& switches) const;
    // The bundle's installation script becomes the real one, installing under the lab's root; it
    // leaves scriptRan() behind. The bundle then belongs to root, as an installed application does.
    void useRealInstallationScript();
    std::filesystem::path scriptRan() const { return client_ / "script-ran"; }
    // Answers the two prompts with the test account and waits for the end; the exit status.
    static std::optional<int> signIn(PtyProcess& run);
    // The result lines without the prompts and the typed e-mail.
    static std::vector<std::string> resultLines(const PtyProcess& run);

    std::filesystem::path executable() const { return app_ / "Contents/MacOS/VeloraClient"; }
    // The route tool beside the client.
    std::filesystem::path routeTool() const { return app_ / "Contents/MacOS/route"; }
    HelperInstallation& installation() { return *installation_; }
    LabPages& pages() { return *pages_; }
    FakeAccountApi& api() { return *api_; }
    std::optional<plist::PlistValue> systemProxies() const;
    bool coreRunning() const;
    bool tunnelPresent() const;

private:
    std::vector<std::string> command(const std::vector<std::string>& switches) const;
    PtyProcess::Options options(bool asRoot) const;

    const NetworkLab& lab_;
    NamespaceEntry inside_;
    std::optional<LabPages> pages_;
    std::optional<FakeAccountApi> api_;
    std::unique_ptr<HelperInstallation> installation_;
    std::filesystem::path client_, app_, authority_, configFile_;
};

}  // namespace velora::testing
