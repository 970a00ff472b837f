#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velora::testing {

// Two network namespaces joined by a veth pair, made by the test and deleted by name when it
// ends: a client ("vl<id>c", 10.77.0.2/24 with 10.77.0.3 as a second address, fd77::2/64, default
// routes through the other end) and an internet ("vl<id>i", 10.77.0.1/24, fd77::1/64) whose
// loopback carries the public resolver 10.77.9.9 and fd77:9::9 and the page host 10.77.9.1.
// Needs root and a kernel with namespaces and TUN; otherwise `usable()` is false and says why.
class NetworkLab {
public:
    static constexpr const char* resolver = "10.77.9.9";
    static constexpr const char* resolverV6 = "fd77:9::9";
    static constexpr const char* pageHost = "10.77.9.1";
    static constexpr const char* tunnel = "utun7";

    NetworkLab();
    ~NetworkLab();
    NetworkLab(const NetworkLab&) = delete;
    NetworkLab& operator=(const NetworkLab&) = delete;

    bool usable() const { return usable_; }
    const std::string& whyNot() const { return whyNot_; }
    const std::string& client() const { return client_; }
    const std::string& internet() const { return internet_; }
    // The client's end of the veth pair: the interface of its default routes.
    const std::string& clientInterface() const { return clientInterface_; }

    // What a core in TUN mode installs: the tunnel device with its addresses and the halves of
    // both address spaces through it. `down()` removes the device and with it the routes.
    bool tunnelUp() const;
    bool tunnelDown() const;

    // A program that runs `tool` inside the client namespace with the arguments it is given.
    std::filesystem::path inClient(const std::filesystem::path& folder, const std::filesystem::path& tool) const;

    bool ip(std::vector<std::string> arguments) const;

private:
    std::string client_;
    std::string internet_;
    std::string clientInterface_;
    bool created_ = false;
    bool usable_ = false;
    std::string whyNot_;
};

}  // namespace velora::testing
