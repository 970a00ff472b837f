#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velora::workspace {

struct OpenConfiguration {
    bool activates = true;
    bool createsNewApplicationInstance = false;
    std::vector<std::string> arguments;
};

// Opening addresses in the user's browser and starting applications. Main thread.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The process's workspace (the system one unless a test replaced it).
    static Workspace& shared();
    // Replaces the shared workspace; returns the previous one. For tests.
    static std::shared_ptr<Workspace> replaceShared(std::shared_ptr<Workspace> workspace);

    // Only an address with the scheme "http" or "https" (any case) and a host: anything else is
    // refused (false) and nothing is started.
    virtual bool openURL(std::string_view url) = 0;
    // Runs <bundle>/Contents/MacOS/<CFBundleExecutable> with the configuration's arguments; true
    // when the program started.
    virtual bool openApplication(const std::filesystem::path& bundleFolder, const OpenConfiguration& configuration) = 0;
    // Whether the session-bus name of the application has an owner (asked with a 1 s limit).
    virtual bool isRunning(std::string_view bundleIdentifier) = 0;
};

// Whether `url` may be handed to the browser: http or https, any case, with a host.
bool isBrowsable(std::string_view url);

// The desktop's own: xdg-open for addresses, the program file for applications, argv only, with
// standard streams on the null device and the child reaped in the background.
class SystemWorkspace final : public Workspace {
public:
    explicit SystemWorkspace(std::filesystem::path xdgOpen = "/usr/bin/xdg-open") : xdgOpen_(std::move(xdgOpen)) {}

    bool openURL(std::string_view url) override;
    bool openApplication(const std::filesystem::path& bundleFolder, const OpenConfiguration& configuration) override;
    bool isRunning(std::string_view bundleIdentifier) override;

private:
    std::filesystem::path xdgOpen_;
};

// Records every request and answers as the test says.
class RecordingWorkspace final : public Workspace {
public:
    struct ApplicationRequest {
        std::filesystem::path bundleFolder;
        OpenConfiguration configuration;
    };

    bool openURL(std::string_view url) override;
    bool openApplication(const std::filesystem::path& bundleFolder, const OpenConfiguration& configuration) override;
    bool isRunning(std::string_view bundleIdentifier) override;

    // Addresses handed on (refused ones are not recorded, as nothing would have started).
    std::vector<std::string> openedURLs;
    std::vector<ApplicationRequest> openedApplications;
    bool applicationOpens = true;
    std::vector<std::string> runningIdentifiers;
};

}  // namespace velora::workspace
