/*
 * Builds a small two-sided network out of kernel namespaces by running the ip tool, and takes it
 * down again. The constructor does not throw for a failed ip command: it stops at the first one
 * and leaves a reason for the test to read. The tunnel and the wrapper script are made later, on
 * request, and rely on the client namespace being there.
 */
#include "testsupport/NetworkLab.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

#include "testsupport/ChildProcess.h"

namespace velora::testing {
namespace {

// The process id keeps parallel test programs apart and the counter separates labs within one. The
// remainder keeps interface names under Linux's limit of 15 characters: process 1234567 gets
// "34567x0", hence "vc34567x0".
std::string labID() {
    static std::atomic<int> counter = 0;
    return std::to_string(::getpid() % 100000) + "x" + std::to_string(counter++);
}

}  // namespace

NetworkLab::NetworkLab() {
    const std::string id = labID();
    client_ = "vl" + id + "c";
    internet_ = "vl" + id + "i";
    clientInterface_ = "vc" + id;
    const std::string internetInterface = "vi" + id;
    if (::geteuid() != 0) {
        whyNot_ = "the network lab needs root";
        return;
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) {
        whyNot_ = "this kernel offers no TUN devices (/dev/net/tun)";
        return;
    }
    // If the second namespace fails the first is removed here, since the destructor does nothing
    // until created_ is set.
    if (!ip({"netns", "add", client_}) || !ip({"netns", "add", internet_})) {
        whyNot_ = "this kernel does not allow network namespaces";
        ip({"netns", "del", client_});
        return;
    }
    // Set before the links are made, so a lab that fails halfway still has both namespaces
    // deleted.
    created_ = true;
    // Order matters: the default routes come after the addresses and the links being up, because
    // the kernel refuses a gateway it cannot reach. "nodad" skips duplicate address detection,
    // which would leave an IPv6 address unusable for a moment.
    usable_ = ip({"-n", client_, "link", "add", clientInterface_, "type", "veth", "peer", "name", internetInterface,
                  "netns", internet_}) &&
              ip({"-n", client_, "link", "set", "lo", "up"}) && ip({"-n", internet_, "link", "set", "lo", "up"}) &&
              ip({"-n", client_, "addr", "add", "10.77.0.2/24", "dev", clientInterface_}) &&
              ip({"-n", client_, "addr", "add", "10.77.0.3/24", "dev", clientInterface_}) &&
              ip({"-n", client_, "-6", "addr", "add", "fd77::2/64", "dev", clientInterface_, "nodad"}) &&
              ip({"-n", internet_, "addr", "add", "10.77.0.1/24", "dev", internetInterface}) &&
              ip({"-n", internet_, "-6", "addr", "add", "fd77::1/64", "dev", internetInterface, "nodad"}) &&
              ip({"-n", client_, "link", "set", clientInterface_, "up"}) &&
              ip({"-n", internet_, "link", "set", internetInterface, "up"}) &&
              ip({"-n", client_, "route", "add", "default", "via", "10.77.0.1"}) &&
              ip({"-n", client_, "-6", "route", "add", "default", "via", "fd77::1"}) &&
              ip({"-n", internet_, "addr", "add", std::string(resolver) + "/32", "dev", "lo"}) &&
              ip({"-n", internet_, "addr", "add", std::string(pageHost) + "/32", "dev", "lo"}) &&
              ip({"-n", internet_, "-6", "addr", "add", std::string(resolverV6) + "/128", "dev", "lo", "nodad"});
    if (!usable_) whyNot_ = "the lab's links and routes could not be set up";
}

NetworkLab::~NetworkLab() {
    if (!created_) return;
    ip({"netns", "del", client_});
    ip({"netns", "del", internet_});
}

bool NetworkLab::ip(std::vector<std::string> arguments) const {
    arguments.insert(arguments.begin(), "/usr/sbin/ip");
    return runProcess(arguments).succeeded();
}

bool NetworkLab::tunnelUp() const {
    return ip({"-n", client_, "tuntap", "add", "dev", tunnel, "mode", "tun"}) &&
           ip({"-n", client_, "addr", "add", "172.29.239.1/30", "dev", tunnel}) &&
           ip({"-n", client_, "-6", "addr", "add", "fdfe:dcba:9876::1/126", "dev", tunnel, "nodad"}) &&
           ip({"-n", client_, "link", "set", tunnel, "up"}) &&
           ip({"-n", client_, "route", "add", "0.0.0.0/1", "dev", tunnel}) &&
           ip({"-n", client_, "route", "add", "128.0.0.0/1", "dev", tunnel}) &&
           ip({"-n", client_, "-6", "route", "add", "::/1", "dev", tunnel}) &&
           ip({"-n", client_, "-6", "route", "add", "8000::/1", "dev", tunnel});
}

bool NetworkLab::tunnelDown() const {
    return ip({"-n", client_, "link", "del", tunnel});
}

// The script is named after the client namespace and the tool's file name, so labs can share a
// folder, but two tools of the same name in one folder overwrite each other's script.
std::filesystem::path NetworkLab::inClient(const std::filesystem::path& folder,
                                           const std::filesystem::path& tool) const {
    const auto path = folder / ("in-" + client_ + "-" + tool.filename().string());
    std::ofstream(path) << "#!/bin/sh\nexec /usr/sbin/ip netns exec " << client_ << " " << tool.string() << " \"$@\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
}

}  // namespace velora::testing
