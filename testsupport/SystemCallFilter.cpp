/*
 * Runs work under a seccomp filter and lets another thread decide the calls the filter holds.
 * seccompProgram turns the list of actions into BPF, filterThisThread installs it and returns the
 * listener, and underFilter does that on a worker thread while the calling thread answers. The
 * worker is needed because a filter cannot be taken off a thread again: the caller stays
 * unfiltered and goes on afterwards as before.
 */
#include "testsupport/SystemCallFilter.h"

#include <linux/audit.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace velora::testing {
namespace {

#if defined(__x86_64__)
// Call numbers differ between architectures, so the program compares this before it looks at a
// number.
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this machine"
#endif

}  // namespace

std::uint32_t failWith(int error) {
    // The errno sits in the low 16 bits: EPERM (1) gives 0x00050001.
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

std::vector<sock_filter> seccompProgram(const CallActions& actions) {
    // On the native architecture the jump skips the first return; a call made through another one
    // is allowed unseen. The last load leaves the call number for the comparisons that follow.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    // A match falls through to its return, anything else skips it, so the first entry for a call
    // wins. Two actions make 4 + 2 * 2 + 1 = 9 instructions.
    for (const auto& [call, action] : actions) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, action));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

UniqueFd filterThisThread(const CallActions& actions) {
    std::vector<sock_filter> filter = seccompProgram(actions);
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    // Lets a thread without privileges install a filter. It cannot be undone and passes to
    // children, so a set-user-ID program started from here gains no rights.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        throw std::system_error(errno, std::generic_category(), "no new privileges");
    const long listener = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0) throw std::system_error(errno, std::generic_category(), "seccomp filter");
    return UniqueFd(static_cast<int>(listener));
}

void underFilter(const CallActions& actions, const std::function<void()>& work, const HeldCallAnswer& answer) {
    // Handed over without a call the filter could hold: from the filter on, the worker may make none
    // before this thread answers (a sanitizer's checks write to a pipe of theirs).
    constexpr int noListener = -2;
    // -1 until the worker has tried, then the listener's number or noListener. The number carries
    // ownership, which the UniqueFd below takes up.
    std::atomic<int> listenerMade = -1;
    std::exception_ptr setUpFailure, workFailure;
    std::thread worker([&] {
        try {
            listenerMade = filterThisThread(actions).release();
        } catch (...) {
            setUpFailure = std::current_exception();
            listenerMade = noListener;
        }
        listenerMade.notify_one();
        if (listenerMade == noListener) return;
        try {
            work();
        } catch (...) {
            workFailure = std::current_exception();
        }
    });
    listenerMade.wait(-1);
    if (listenerMade == noListener) {
        // Joined before the rethrow, since destroying a joinable thread ends the process.
        worker.join();
        std::rethrow_exception(setUpFailure);
    }
    std::exception_ptr answerFailure;
    try {
        // Closed on the way out, which fails a call still held with ENOSYS, so the worker ends.
        const UniqueFd listener(listenerMade);
        for (;;) {
            pollfd ready{.fd = listener.get(), .events = POLLIN, .revents = 0};
            // The 10 s start anew with each held call; they do not bound the work as a whole.
            if (::poll(&ready, 1, 10'000) <= 0)
                throw std::runtime_error("no held call nor the filtered work's end in 10 s");
            if ((ready.revents & POLLIN) == 0) break;  // nothing the filter binds is left
            // The kernel refuses a notification structure that is not zeroed, hence a fresh one
            // each round.
            seccomp_notif call{};
            if (::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_RECV, &call) != 0) {
                if (errno == ENOENT) continue;  // its caller went away
                throw std::system_error(errno, std::generic_category(), "seccomp notification");
            }
            const int error = answer ? answer(call) : 0;
            seccomp_notif_resp response{.id = call.id, .val = 0, .error = -error, .flags = 0};
            // Allowed just with a zero error and value, which both are here.
            if (error == 0) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
            ::ioctl(listener.get(), SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
    } catch (...) {
        answerFailure = std::current_exception();
    }
    worker.join();
    // Goes first, because the work may have failed merely from the ENOSYS that closing the
    // listener caused.
    if (answerFailure) std::rethrow_exception(answerFailure);
    if (workFailure) std::rethrow_exception(workFailure);
}

}  // namespace velora::testing
