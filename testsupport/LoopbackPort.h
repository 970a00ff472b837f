#pragma once

namespace velora::testing {

// A TCP port on 127.0.0.1 that was free a moment ago: the kernel picks it for a socket that is then
// closed. Another process may take it before the test does, which loopback tests accept.
int freeLoopbackPort();

}  // namespace velora::testing
