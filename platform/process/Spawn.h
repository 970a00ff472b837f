#pragma once

#include <sys/types.h>

#include <optional>

#include "runtime/UniqueFd.h"

namespace velora::process {

// How a child is started. Descriptors are the caller's and stay open in this process; -1 stands for
// the null device.
struct SpawnOptions {
    int input = -1;
    // The child reads this process's standard input instead (`input` is then not used).
    bool inheritInput = false;
    int output = -1;
    int error = -1;
    // The child leads a process group of its own.
    bool ownGroup = false;
    // The child is sent this signal when the calling thread ends, its whole process killed included;
    // a child whose parent is already gone when it would arm the signal does not run the program.
    std::optional<int> deathSignal;
};

// A child whose program runs: its id, and a process descriptor made before the program ran.
struct SpawnedChild {
    pid_t pid = 0;
    UniqueFd pidfd;
};

// Starts `path` with an empty signal mask, default dispositions for SIGTERM, SIGINT, SIGPIPE and
// SIGHUP and no descriptor but its standard streams, whether close-on-exec or not (a path under
// /proc/self/fd runs the file behind that descriptor). The options' descriptors may have any number,
// those of the standard streams included, and this process's 0, 1 and 2 may be closed. Returns 0
// with the child in `spawned` once the program runs, or the error number of the step that failed,
// the program's own exec error included; a child that failed has been reaped. The child and its
// process descriptor are made in one call that makes neither when the descriptor cannot be made
// (EMFILE, ENFILE), so nothing of the program runs then; and the child never waits for this process,
// so a death of this process leaves it to run its program, or to end by its death signal. `argv` and
// `envp` are made before the call: between its clone and its exec the child only makes
// async-signal-safe calls, as a child of a process with threads must.
int spawn(SpawnedChild* spawned, const char* path, char* const argv[], char* const envp[], const SpawnOptions& options);

}  // namespace velora::process
