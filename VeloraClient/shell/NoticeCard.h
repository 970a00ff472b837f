#pragma once

#include <string_view>

namespace velora {

// The floating card that reports a connection or update outcome for a few seconds.
class NoticeCard {
public:
    virtual ~NoticeCard() = default;
    virtual void show(std::string_view message, bool success) = 0;
};

}  // namespace velora
