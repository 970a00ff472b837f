#pragma once

#include <netinet/in.h>

#include <optional>
#include <string>
#include <vector>

namespace velora::standin {

// The stand-in's own name lookups, sent the way its dials go: from the source address with the
// bypass mark, so that they leave past its own tunnel instead of looping into it (the C library's
// resolver would send them unmarked). An A query over UDP to each server in turn.
class NameLookup {
public:
    NameLookup(std::string source, std::vector<in_addr> servers);

    // The address of `host`: a numeric one as it is, a name as the first server answers; none when
    // no server gives an address.
    std::optional<in_addr> resolve(const std::string& host) const;

private:
    std::optional<in_addr> ask(const in_addr& server, const std::string& name) const;

    std::string source_;
    std::vector<in_addr> servers_;
};

}  // namespace velora::standin
