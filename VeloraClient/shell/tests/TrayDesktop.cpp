/*
 * Builds a desktop session under one temporary root and describes it to a client as environment
 * variables. The constructor works upwards: folders, bus configuration, bus, then tray host, with
 * the later steps relying on the earlier ones. environment() takes the address from the bus made
 * there, so host and client meet on the same one.
 */
#include "VeloraClient/shell/tests/TrayDesktop.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace velora::testing {
namespace {

// A session bus without service files: a name nobody owns fails at once instead of starting the
// machine's keyring daemon or desktop portal.
std::string busConfiguration(const std::filesystem::path& folder) {
    return R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" +
           folder.string() + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

}  // namespace

TrayDesktop::TrayDesktop() : home_(root_.path() / "home") {
    std::filesystem::create_directories(home_ / ".config");
    std::filesystem::create_directories(root_.path() / "runtime");
    ::chmod((root_.path() / "runtime").c_str(), 0700);
    const auto config = root_.path() / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the whole configuration is
    // on disk before PrivateBus gets its path.
    std::ofstream(config) << busConfiguration(root_.path());

    bus_ = std::make_unique<PrivateBus>(config);
    // Has to come before the host is made, which is given no address and relies on the process's
    // session bus.
    bus_->becomeSessionBus();
    host_ = std::make_unique<statusitem::testing::SniTestHost>();
}

std::vector<std::string> TrayDesktop::environment() const {
    const char* path = std::getenv("PATH");
    // Only PATH comes from the calling process; a display variable set there is not passed on.
    return {
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (root_.path() / "runtime").string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root_.path() / "no-system-bus").string(),
        "LANG=C.UTF-8",
        "LANGUAGE=zh_CN",
        "NO_AT_BRIDGE=1",
    };
}

}  // namespace velora::testing
