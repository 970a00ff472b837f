#include <sys/prctl.h>

#include <cstdlib>

// Linked into every program of the sanitizer build. The leak check at exit stops the world by tracing
// the program's threads from a task of its own, which the kernel allows a process that is not root
// only while it is dumpable. A program that changed its uid (the store tool once it is the desktop
// user, a test's child that became another user) is dumpable as fs.suid_dumpable says; the checker
// makes it dumpable again only where that reads 0, so where a crash handler set it to 2 the check
// cannot trace and ends the program with a fatal error instead of its report. This handler is
// registered after the sanitizer's own, at its start-up, and so runs before it.
namespace {

void dumpableForTheLeakCheck() {
    if (::prctl(PR_GET_DUMPABLE) != 1) ::prctl(PR_SET_DUMPABLE, 1);
}

[[gnu::constructor]] void keepTheLeakCheckAfterAUidChange() {
    std::atexit(dumpableForTheLeakCheck);
}

}  // namespace
