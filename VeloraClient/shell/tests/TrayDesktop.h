#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/statusitem/testing/SniTestHost.h"
#include "testsupport/TempRoot.h"
#include "testsupport/bus/PrivateBus.h"

namespace velora::testing {

// A desktop session of its own for running the client: a scratch home, a private session bus that
// starts no services (so no keyring or portal of the machine is reached) and a tray host on it.
// From construction on, this process's session bus is the private one. One per process: GLib keeps
// its session connection for the process's life.
class TrayDesktop {
public:
    TrayDesktop();
    TrayDesktop(const TrayDesktop&) = delete;
    TrayDesktop& operator=(const TrayDesktop&) = delete;

    statusitem::testing::SniTestHost& host() { return *host_; }
    const std::filesystem::path& home() const { return home_; }
    const std::string& busAddress() const { return bus_->address(); }
    // What a client of this desktop runs with: the private bus, the scratch home and runtime
    // folder, no display, no system bus, Chinese texts.
    std::vector<std::string> environment() const;

private:
    TempRoot root_;
    std::filesystem::path home_;
    std::unique_ptr<PrivateBus> bus_;
    std::unique_ptr<statusitem::testing::SniTestHost> host_;
};

}  // namespace velora::testing
