#include <signal.h>

// Linked into every test program and every program only tests run (test clients, stand-ins): such a
// program outlives a write to a pipe or socket whose reader has gone (a child that ended without
// reading its input, a peer that hung up), and the write fails with EPIPE for its caller to see,
// as in a daemon. A handler rather than SIG_IGN: an exec resets a handler but keeps an ignored
// signal, so the programs a test starts (the shell, dconf, the product's own) begin with the default
// disposition, as they do outside the tests.
namespace {

void brokenPipe(int) {}

[[gnu::constructor]] void outliveBrokenPipes() {
    struct sigaction action {};
    action.sa_handler = brokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace
