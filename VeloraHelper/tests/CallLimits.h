#pragma once

#include <chrono>

namespace velora::testing {

// How long the end-to-end tests let a call to the daemon take, in place of the product's limits of
// about fifteen seconds: a sanitized daemon on a loaded two-core machine has taken longer than that
// to start a core and switch the settings. Each waiting side gives the one it waits for time to
// answer first: the daemon's framed socket closes a connection after `daemonReplyWait`, a client
// gives up after `clientCallLimit`, and the test gives up on its client after `driverLimit`.
inline constexpr std::chrono::seconds daemonReplyWait{60};
inline constexpr std::chrono::seconds clientCallLimit{65};
inline constexpr std::chrono::seconds driverLimit{75};

}  // namespace velora::testing
