#pragma once

#include "VeloraHelper/CoreManager.h"
#include "VeloraShared/HelperProtocol/HelperInterface.h"
#include "platform/crypto/Uuid.h"

#include <memory>

namespace velora {

// One accepted client connection, on either transport. Its id, fresh for every connection, owns
// whatever the connection starts, so only this connection can stop it.
class HelperSession : public HelperInterface {
public:
    explicit HelperSession(std::shared_ptr<CoreManager> manager)
        : HelperSession(std::move(manager), crypto::Uuid::random()) {}
    HelperSession(std::shared_ptr<CoreManager> manager, crypto::Uuid id) : id_(id), manager_(std::move(manager)) {}

    const crypto::Uuid& id() const { return id_; }

    void start(Bytes configuration, Reply reply) override;
    void stop(Reply reply) override;
    void status(Reply reply) override;

private:
    crypto::Uuid id_;
    std::shared_ptr<CoreManager> manager_;
};

}  // namespace velora
