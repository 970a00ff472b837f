#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>

namespace velora::testing {

// How a forked child ended.
struct ChildExit {
    std::optional<int> exitCode;
    std::optional<int> signal;
    bool timedOut = false;

    bool succeeded() const { return exitCode == 0 && !timedOut; }
};

// A forked copy of the test process that plays another user: it drops to (uid, gid) with setresuid
// and setresgid, clears supplementary groups, runs `body` and exits with its result (1 when the body
// throws). It dies with the test process. A child still running when the object goes away is killed
// and reaped.
class ForkedChild {
public:
    ForkedChild(uid_t uid, gid_t gid, std::function<int()> body);
    ~ForkedChild();
    ForkedChild(const ForkedChild&) = delete;
    ForkedChild& operator=(const ForkedChild&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int signo) const;

    // Waits for the child's end; at the deadline it is killed with SIGKILL and reported timed out.
    ChildExit wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
    std::optional<ChildExit> exit_;
};

// Runs `body` as (uid, gid) in a forked child and waits for it.
ChildExit runAsUser(uid_t uid, gid_t gid, std::function<int()> body,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace velora::testing
