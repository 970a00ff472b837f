#pragma once

#include "VeloraShared/LegacyRPC/VPNHelperProtocol.h"
#include "runtime/Bytes.h"

#include <functional>
#include <string>
#include <string_view>

namespace velora::xpc {

// The answer to every helper operation: a success flag and a text.
using Reply = std::function<void(bool, std::string)>;

// The helper's three operations, in their interface order. Each message names its operation by
// the selector text of the interface.
inline constexpr std::string_view startSelector = VPNHelperProtocol::startWithConfiguration;
inline constexpr std::string_view stopSelector = VPNHelperProtocol::stopWithReply;
inline constexpr std::string_view statusSelector = VPNHelperProtocol::statusWithReply;

// What a connection exports. The reply may be called from any thread, at most once counts.
class HelperInterface {
public:
    virtual ~HelperInterface() = default;
    virtual void start(Bytes configuration, Reply reply) = 0;
    virtual void stop(Reply reply) = 0;
    virtual void status(Reply reply) = 0;
};

}  // namespace velora::xpc
