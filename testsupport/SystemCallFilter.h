#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "runtime/UniqueFd.h"

namespace velora::testing {

// How a seccomp filter answers each listed system call (SECCOMP_RET_*); every other call is made.
using CallActions = std::vector<std::pair<long, std::uint32_t>>;

// The action that fails a call with `error`.
std::uint32_t failWith(int error);

// A seccomp program of `actions`.
std::vector<sock_filter> seccompProgram(const CallActions& actions);

// Puts the calling thread under a filter of `actions`, and with it every thread and process it
// starts from now on: a filter binds no thread that exists already, and stays while one it binds
// lives. Returns the listener that calls held for an answer (SECCOMP_RET_USER_NOTIF) come to.
// Throws std::system_error when the filter cannot be set.
UniqueFd filterThisThread(const CallActions& actions);

// Says how a held call ends: 0 makes it, anything else is the errno it fails with.
using HeldCallAnswer = std::function<int(const seccomp_notif& call)>;

// Runs `work` on a thread of its own under a filter of `actions`, and gives each call the filter
// holds to `answer` on this thread. Returns once the work has ended and nothing the filter binds is
// left; rethrows what the work threw. Throws when neither a held call nor that end comes within
// 10 s: what is held then fails with ENOSYS, so the work ends all the same.
void underFilter(const CallActions& actions, const std::function<void()>& work, const HeldCallAnswer& answer = {});

}  // namespace velora::testing
