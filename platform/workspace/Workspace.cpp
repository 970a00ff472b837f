/*
 * Starts child programs to open web addresses and application bundles, and asks the session bus
 * whether an application is running. Callers reach one process-wide workspace through a shared
 * slot, which begins with the system implementation and can be swapped. Both implementations put
 * addresses through the same browsable test, so a recorded address is one the system version would
 * have tried to launch.
 */
#include "platform/workspace/Workspace.h"

#include <gio/gio.h>

#include <algorithm>

#include "platform/bundle/Bundle.h"
#include "platform/process/Process.h"
#include "platform/url/Url.h"
#include "runtime/SharedSlot.h"

namespace velora::workspace {

namespace {

SharedSlot<Workspace>& sharedSlot() {
    static SharedSlot<Workspace> slot(std::make_shared<SystemWorkspace>());
    return slot;
}

// Folds only ASCII capitals in `text`, so the locale plays no part; `lower` must already be lower
// case. "HTTP" equals "http", but "https" does not, as the lengths differ.
bool lowerEquals(std::string_view text, std::string_view lower) {
    return std::ranges::equal(text, lower, [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; });
}

// True means the launch did not throw, not that the program did its work or ended well.
bool spawnDetached(const std::filesystem::path& program, std::vector<std::string> arguments) {
    try {
        // The reaper keeps the process object until the child ends; it is never waited for here.
        process::Process::make(program, std::move(arguments))->launch();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

Workspace& Workspace::shared() {
    return *sharedSlot().get();
}

std::shared_ptr<Workspace> Workspace::replaceShared(std::shared_ptr<Workspace> workspace) {
    return sharedSlot().replace(std::move(workspace));
}

bool isBrowsable(std::string_view url) {
    auto parts = url::parse(url);
    if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return false;
    return lowerEquals(*parts->scheme, "http") || lowerEquals(*parts->scheme, "https");
}

bool SystemWorkspace::openURL(std::string_view url) {
    // One argv element that begins with "http": it can never read as an option.
    return isBrowsable(url) && spawnDetached(xdgOpen_, {std::string(url)});
}

bool SystemWorkspace::openApplication(const std::filesystem::path& bundleFolder,
                                      const OpenConfiguration& configuration) {
    bundle::Bundle bundle(bundleFolder);
    auto value = bundle.infoValue("CFBundleExecutable");
    const std::string* name = value ? value->as<std::string>() : nullptr;
    // The name is joined to a path, so it must be a single component: "../../Runner" would leave
    // the MacOS folder, and "." or ".." would name a folder.
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos) return false;
    return spawnDetached(bundleFolder / "Contents" / "MacOS" / *name, configuration.arguments);
}

bool SystemWorkspace::isRunning(std::string_view bundleIdentifier) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // g_variant_new reads a null-terminated string, which a string_view does not promise.
    std::string name(bundleIdentifier);
    // The bus daemon answers this itself, so the application is never contacted. The call takes
    // over the floating variant, which therefore needs no unref here.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    // The "b" format writes a whole gboolean, which is wider than a C++ bool.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
}

bool RecordingWorkspace::openURL(std::string_view url) {
    if (!isBrowsable(url)) return false;
    openedURLs.emplace_back(url);
    return true;
}

bool RecordingWorkspace::openApplication(const std::filesystem::path& bundleFolder,
                                         const OpenConfiguration& configuration) {
    // Recorded even when the answer is set to false, unlike a refused address.
    openedApplications.push_back({bundleFolder, configuration});
    return applicationOpens;
}

bool RecordingWorkspace::isRunning(std::string_view bundleIdentifier) {
    return std::ranges::find(runningIdentifiers, bundleIdentifier) != runningIdentifiers.end();
}

}  // namespace velora::workspace
