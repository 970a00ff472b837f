#pragma once

#include <string>
#include <vector>

#include "testsupport/ChildProgram.h"

namespace velora::testing {

// A named entry point of a test program that a forked child runs in a fresh copy of that program:
// the child execs the test program at once, which runs the body instead of its tests and exits
// with the body's result (1 when it throws). A test whose process has threads runs its child's code
// this way. Defined at namespace scope, one name each:
//
//     const ChildBody connectAsUser("xpc.connect", [](const ChildBody::Arguments& arguments) { ... });
//     runAsUser(uid, gid, connectAsUser.program({endpoint}));
class ChildBody {
public:
    using Arguments = std::vector<std::string>;
    using Function = int (*)(const Arguments& arguments);

    ChildBody(const char* name, Function function);
    ChildBody(const ChildBody&) = delete;
    ChildBody& operator=(const ChildBody&) = delete;

    // This test program, told to run this body with `arguments`.
    ChildProgram program(Arguments arguments = {}) const;

private:
    const char* name_;
};

}  // namespace velora::testing
