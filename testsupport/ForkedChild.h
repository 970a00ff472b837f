#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

#include "runtime/UniqueFd.h"
#include "testsupport/ChildProgram.h"

namespace velora::testing {

// How a forked child ended.
struct ChildExit {
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool timedOut = false;

    bool succeeded() const { return exitCode == 0 && !timedOut; }
};

// A forked child of the test process that plays another user: it drops to (uid, gid) with
// setresuid and setresgid and clears supplementary groups (unless it already is that user; a test
// process that acts as another user with its saved id root takes root back first), then
// either execs a program (exit 125 when it cannot become the user, 127 when the exec fails) or runs
// `body` and exits with its result (1 when the body throws). It dies with the test process. A child
// still running when the object goes away is killed and reaped.
//
// A child of a process with threads may only make async-signal-safe calls until it execs: a lock
// another thread held at the fork (the allocator's, GLib's) stays held in the child for ever. So a
// body runs in the forked copy only while the test process has a single thread; otherwise the
// constructor throws std::logic_error, and the test gives its child a program (a ChildBody runs
// test code in a fresh copy of the test program).
class ForkedChild {
public:
    ForkedChild(uid_t uid, gid_t gid, const ChildProgram& program);
    ForkedChild(uid_t uid, gid_t gid, std::function<int()> body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;

    // Waits for the child's end; at the deadline it is killed with SIGKILL and reported timed out.
    ChildExit wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));

private:
    void started();

    pid_t pid_ = -1;
    UniqueFd pidfd_;
    std::optional<ChildExit> exit_;
};

// Runs `program`, or `body`, as (uid, gid) in a forked child and waits for it.
ChildExit runAsUser(uid_t uid, gid_t gid, const ChildProgram& program,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));
ChildExit runAsUser(uid_t uid, gid_t gid, std::function<int()> body,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace velora::testing
