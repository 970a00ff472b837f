/*
 * Adapts the connection-failure notice to the `NoticeCard` interface: `show` copies the message
 * into a string of its own and forwards it, and `notice()` gives out the same shared object the
 * card writes to.
 */
#pragma once

#include <memory>
#include <string>

#include "VeloraClient/shell/NoticeCard.h"
#include "VeloraClient/windows/ConnectionFailureNotice.h"

namespace velora {

// The notice card the controller shows: the product's connection-failure notice.
class FailureNoticeCard final : public NoticeCard {
public:
    explicit FailureNoticeCard(
        std::shared_ptr<ConnectionFailureNotice> notice = std::make_shared<ConnectionFailureNotice>())
        : notice_(std::move(notice)) {}

    void show(std::string_view message, bool success) override { notice_->show(std::string(message), success); }

    const std::shared_ptr<ConnectionFailureNotice>& notice() const { return notice_; }

private:
    std::shared_ptr<ConnectionFailureNotice> notice_;
};

}  // namespace velora
