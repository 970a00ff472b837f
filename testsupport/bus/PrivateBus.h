#pragma once

#include <filesystem>
#include <string>

using GDBusConnection = struct _GDBusConnection;
using GSubprocess = struct _GSubprocess;

namespace velora::testing {

// A message bus of its own for one test (a dbus-daemon child with the session configuration),
// standing in for the session or the system bus. Ended when dropped, its socket file with it.
class PrivateBus {
public:
    PrivateBus();
    // A daemon with the given configuration file in place of the session configuration.
    explicit PrivateBus(const std::filesystem::path& configuration);
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }
    // Makes it the process's session bus for connections made from now on.
    void becomeSessionBus() const;
    // Stops the daemon where it is, as a bus too busy to answer anyone, and lets it go on again.
    void pause() const;
    void resume() const;
    // A new connection of its own (a peer process's view), registered with the bus.
    GDBusConnection* connect() const;

private:
    void start(const std::string& configurationArgument);

    GSubprocess* daemon_ = nullptr;
    std::string address_;
};

}  // namespace velora::testing
