#pragma once

#include <cstdint>
#include <string>

#include "runtime/UniqueFd.h"

namespace velora::standin {

// What a core in TUN mode puts into the system, as the lab's tests need to see it: a "utun<N>"
// device (N from 7) with the tunnel's addresses, the halves of both address spaces routed through
// it, and a policy route that lets sockets with the bypass mark leave through the default gateway.
// As a real core's, the device belongs to the open descriptor: it has carrier while the process
// holds it and goes, with its routes and the settings made for its link, when the process ends,
// killed or not. The rest goes when the object goes, unless `leaveBehind()` was called.
class TunnelDevice {
public:
    static constexpr int bypassTable = 77;

    // Throws std::runtime_error naming the step that failed.
    explicit TunnelDevice(std::uint32_t bypassMark);
    ~TunnelDevice();
    TunnelDevice(const TunnelDevice&) = delete;
    TunnelDevice& operator=(const TunnelDevice&) = delete;

    const std::string& name() const { return name_; }
    // What the system routes into the tunnel: packets to read (and here, to drop). Non-blocking.
    int descriptor() const { return device_.get(); }
    // A faulty core: the device and its routes stay after the core has ended.
    void leaveBehind();

private:
    void configure(const std::string& gateway) const;
    void remove() const;

    std::string name_;
    UniqueFd device_;
    std::string mark_;
    bool leave_ = false;
};

}  // namespace velora::standin
