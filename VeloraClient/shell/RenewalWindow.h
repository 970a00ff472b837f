#pragma once

#include <functional>
#include <string_view>

namespace velora {

// The embedded renewal browser as the controller drives it.
class RenewalWindow {
public:
    virtual ~RenewalWindow() = default;

    // Called when the window closes.
    std::function<void()> onClose;

    virtual void open(std::string_view url, std::string_view websiteURL) = 0;
    virtual void openForSubaccount(std::string_view websiteURL) = 0;
    virtual void bringToFront() = 0;
    // Closes child windows, stops loading, forgets both addresses and closes.
    virtual void closeAndClear() = 0;
};

}  // namespace velora
