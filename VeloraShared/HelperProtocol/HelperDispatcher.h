#pragma once

#include <memory>
#include <optional>
#include <string>

#include "VeloraShared/HelperProtocol/HelperInterface.h"
#include "VeloraShared/LegacyRPC/LegacyOperation.h"
#include "platform/xpc/ExportedObject.h"
#include "runtime/Bytes.h"

namespace velora {

// Maps the calls of either transport onto the helper interface: a service message by its selector,
// a socket request by its operation. Only start carries a configuration.
class HelperDispatcher : public xpc::ExportedObject {
public:
    explicit HelperDispatcher(std::shared_ptr<HelperInterface> target) : target_(std::move(target)) {}

    // False for a selector of no operation, or an argument that does not fit the operation.
    bool call(const std::string& selector, std::optional<Bytes> data, xpc::Reply reply) override;

    static void dispatch(HelperInterface& target, LegacyOperation operation, std::optional<Bytes> configuration,
                         HelperInterface::Reply reply);

private:
    std::shared_ptr<HelperInterface> target_;
};

}  // namespace velora
