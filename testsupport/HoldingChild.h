#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>

#include "testsupport/ForkedChild.h"

namespace velora::testing {

// A forked child that takes hold of something (a lock, a published key) as (uid, gid) and keeps it
// until it is killed. Construction returns once the child holds it, and throws when `acquire`
// returns false or the child ends first.
class HoldingChild {
public:
    HoldingChild(uid_t uid, gid_t gid, std::function<bool()> acquire);

    ForkedChild& process() { return *child_; }

private:
    std::optional<ForkedChild> child_;
};

}  // namespace velora::testing
