#pragma once

#include <cstdint>
#include <string>

#include "runtime/UniqueFd.h"

namespace velora::standin {

// The stand-in's way to the "internet" in the network lab: it dials every target from one source
// address of the node, with a mark that the tunnel's redirect and routes let pass, and relays bytes
// both ways. Each connection is served on a thread of its own that ends with it.
class Forwarder {
public:
    static constexpr std::uint32_t bypassMark = 0x2a;

    explicit Forwarder(std::string source) : source_(std::move(source)) {}

    // A connection to the local proxy inbound: one HTTP CONNECT request, then the tunnel.
    void serveProxy(UniqueFd client) const;
    // A connection the transparent redirect brought: dialled to its original destination.
    void serveRedirected(UniqueFd client) const;

private:
    std::string source_;
};

}  // namespace velora::standin
