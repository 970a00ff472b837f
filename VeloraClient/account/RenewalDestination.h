#pragma once

#include <string>

namespace velora {

// Where the renewal action leads: the website in its subaccount form or plainly, or the account's
// own renewal address in the embedded browser. `url` is an absolute URL text.
struct RenewalDestination {
    enum Kind { subaccount, website, embedded };

    Kind kind = website;
    std::string url;

    friend bool operator==(const RenewalDestination&, const RenewalDestination&) = default;
};

}  // namespace velora
