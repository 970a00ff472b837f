#pragma once

namespace velora::testing {

// A TCP port on 127.0.0.1 that was free a moment ago, drawn at random below the kernel's ephemeral
// range: a port the kernel hands out itself (a listener on port 0, a connection's source port) can
// never be it, so a test that needs nobody listening there is not answered by another test's
// server. Another test drawing the same port stays possible, and unlikely. With `span`, the ports
// after it up to `span` in all were free too (a core also listens on the two ports after its own).
int freeLoopbackPort(int span = 1);

}  // namespace velora::testing
