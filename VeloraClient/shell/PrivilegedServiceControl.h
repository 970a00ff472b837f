/*
 * Adapts PrivilegedService to the HelperServiceControl interface that the shell works with. Calls
 * go straight to the shared service, and working and message read its observable values at the
 * moment of the call. The adapter holds no state of its own beyond the pointer, so several
 * adapters over one service would report the same values.
 */
#pragma once

#include <memory>

#include "VeloraClient/connection/PrivilegedService.h"
#include "VeloraClient/shell/HelperServiceControl.h"

namespace velora {

// The product's helper client as the shell sees it.
class PrivilegedServiceControl final : public HelperServiceControl {
public:
    // service must not be null, since the methods use it without a check.
    explicit PrivilegedServiceControl(std::shared_ptr<PrivilegedService> service) : service_(std::move(service)) {}

    bool installed() const override { return service_->installed(); }
    void refresh() override { service_->refresh(); }
    void validateClientContext() override { service_->validateClientContext(); }
    // The form without an argument passes false for reenableDisabled; a caller that wants true
    // needs the overload below.
    Task<void> install() override { return service_->install(false); }
    Task<void> start(Bytes configuration) override { return service_->start(std::move(configuration)); }
    Task<void> stop() override { return service_->stop(); }
    Task<Status> status() override { return service_->status(); }
    void disconnect() override { service_->disconnect(); }

    bool working() const override { return service_->working.get(); }
    std::string message() const override { return service_->message.get(); }
    Subscription observeWillChange(std::function<void()> observer) override;
    Task<void> install(bool reenableDisabled) override { return service_->install(reenableDisabled); }
    Task<void> uninstall() override { return service_->uninstall(); }

private:
    std::shared_ptr<PrivilegedService> service_;
};

}  // namespace velora
