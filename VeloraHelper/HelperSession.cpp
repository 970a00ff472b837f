/*
 * Hands each call to the shared core manager, start and stop with the session's id, status without
 * one.
 */
#include "VeloraHelper/HelperSession.h"

namespace velora {

void HelperSession::start(Bytes configuration, Reply reply) {
    manager_->start(std::move(configuration), id_, std::move(reply));
}

void HelperSession::stop(Reply reply) {
    manager_->stop(id_, std::move(reply));
}

void HelperSession::status(Reply reply) {
    manager_->status(std::move(reply));
}

}  // namespace velora
