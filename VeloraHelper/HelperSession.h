#pragma once

#include "VeloraHelper/CoreManager.h"
#include "platform/crypto/Uuid.h"
#include "platform/xpc/HelperInterface.h"

#include <memory>

namespace velora {

// One accepted service connection. Its id, fresh for every connection, owns whatever the connection
// starts, so only this connection can stop it.
class HelperSession : public xpc::HelperInterface {
public:
    explicit HelperSession(std::shared_ptr<CoreManager> manager)
        : id_(crypto::Uuid::random()), manager_(std::move(manager)) {}

    const crypto::Uuid& id() const { return id_; }

    void start(Bytes configuration, xpc::Reply reply) override;
    void stop(xpc::Reply reply) override;
    void status(xpc::Reply reply) override;

private:
    crypto::Uuid id_;
    std::shared_ptr<CoreManager> manager_;
};

}  // namespace velora
