#pragma once

#include <sys/types.h>

namespace velora::process {

// Where a child's standard streams come from: -1 is the null device.
struct ChildStreams {
    bool inheritInput = false;
    int output = -1;
    int error = -1;
};

// Starts `path` as posix_spawn would with an empty signal mask, default dispositions for SIGTERM,
// SIGINT, SIGPIPE and SIGHUP and no descriptor but its standard streams, except that the child is
// sent `deathSignal` when the calling thread ends, its whole process killed included; a child whose
// parent is already gone when it would arm that signal does not run the program. Returns 0 with the
// child's id in `pid`, or the error number of the step that failed (the program's own exec error
// included).
int spawnBoundToParent(pid_t* pid, const char* path, char* const argv[], char* const envp[],
                       const ChildStreams& streams, int deathSignal);

}  // namespace velora::process
