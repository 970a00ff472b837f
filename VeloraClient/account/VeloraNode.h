#pragma once

#include <cstdint>
#include <string>

namespace velora {

// One proxy server of the subscription. `id` is its index in the parsed list; `uri` is the share
// link exactly as the subscription wrote it, and the only form in which a node is kept.
struct VeloraNode {
    std::int64_t id = 0;
    std::string name;
    std::string protocolName;
    std::string uri;

    friend bool operator==(const VeloraNode&, const VeloraNode&) = default;
};

}  // namespace velora
