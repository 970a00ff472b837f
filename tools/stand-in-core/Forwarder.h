#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/UniqueFd.h"
#include "tools/stand-in-core/NameLookup.h"

namespace velora::standin {

// The stand-in's way to the "internet" in the network lab: it dials every target from one source
// address of the node, with a mark that the tunnel's redirect and routes let pass, looks names up at
// `nameServers` the same way, and relays bytes both ways. Each connection is served on a thread of
// its own that ends with it.
class Forwarder {
public:
    static constexpr std::uint32_t bypassMark = 0x2a;

    Forwarder(std::string source, std::vector<in_addr> nameServers)
        : source_(std::move(source)), lookup_(source_, std::move(nameServers)) {}

    // A connection to the local proxy inbound: one HTTP CONNECT request, then the tunnel.
    void serveProxy(UniqueFd client) const;
    // A connection the transparent redirect brought: dialled to its original destination.
    void serveRedirected(UniqueFd client) const;

private:
    std::string source_;
    NameLookup lookup_;
};

}  // namespace velora::standin
