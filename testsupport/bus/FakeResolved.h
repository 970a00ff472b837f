#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bus/PrivateBus.h"

using GMainContext = struct _GMainContext;

namespace velora::testing {

// A system bus of its own whose socket lies where a system's does below `systemRoot`
// ("run/dbus/system_bus_socket"), open to every user.
std::unique_ptr<PrivateBus> systemBusBelow(const std::filesystem::path& systemRoot);

// systemd-resolved's link settings on such a bus, answered from a thread of its own: it records
// every call and keeps the DNS servers each link was given, as resolved reports them.
class FakeResolved {
public:
    explicit FakeResolved(const std::filesystem::path& systemRoot);
    ~FakeResolved();
    FakeResolved(const FakeResolved&) = delete;
    FakeResolved& operator=(const FakeResolved&) = delete;

    // One text per call in order, e.g. "SetLinkDNS 7 2:172.29.239.2", "SetLinkDomains 7 .:routing",
    // "SetLinkDefaultRoute 7 true", "RevertLink 7".
    std::vector<std::string> calls() const;
    // The numeric texts of a link's servers ("2:172.29.239.2"), empty when it has none.
    std::vector<std::string> linkDNS(int link) const;
    // Gives a link servers, as its own network configuration would.
    void setLinkDNS(int link, std::vector<std::string> servers);
    // Answers every later call of `method` with an error.
    void refuse(const std::string& method);

private:
    friend struct FakeResolvedHandler;

    std::unique_ptr<PrivateBus> bus_;
    GMainContext* context_ = nullptr;
    std::thread thread_;
    bool ready_ = false;
    bool stop_ = false;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::map<int, std::vector<std::string>> dns_;
    std::set<std::string> refused_;
    std::set<int> exported_;
    std::vector<unsigned> linkRegistrations_;  // the service thread's own
};

}  // namespace velora::testing
