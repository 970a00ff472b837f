#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>

#include "testsupport/ChildProgram.h"
#include "testsupport/ForkedChild.h"

namespace velora::testing {

// A forked child that takes hold of something (a lock, a published key) as (uid, gid) and keeps it
// until it is killed: `program` writes one byte to its descriptor 3 once it holds it. Construction
// returns once the child holds it, and throws when the child ends first or does not take hold
// within `limit`.
class HoldingChild {
public:
    HoldingChild(uid_t uid, gid_t gid, ChildProgram program,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

    ForkedChild& process() { return *child_; }

private:
    std::optional<ForkedChild> child_;
};

}  // namespace velora::testing
