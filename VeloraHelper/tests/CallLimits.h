#pragma once

#include <chrono>

namespace velora::testing {

// How long the end-to-end tests let a call to the daemon take, in place of the product's limits of
// about fifteen seconds: a sanitized daemon on a loaded two-core machine has taken longer than that
// to start a core and switch the settings. Each waiting side gives the one it waits for time to
// answer first: the daemon's framed socket closes a connection after `daemonReplyWait`, a client
// gives up after `clientCallLimit`, and the test gives up on its client after `driverLimit`.
inline constexpr std::chrono::seconds daemonReplyWait{60};
// Likewise for one step of a start in a test installation's daemon, in place of the product's eight
// seconds for a core to listen and ten for each run of the store tool: such a sanitized run has
// taken longer on a loaded machine. The tests of those limits set their own.
inline constexpr std::chrono::seconds daemonStepLimit{30};
// How long a test waits for the daemon to end a core and put the settings back: the core's grace and
// a run of the store tool for each store. A test installation's daemon has as long for its own stop.
inline constexpr std::chrono::seconds daemonCleanUpLimit{90};
inline constexpr std::chrono::seconds clientCallLimit{65};
inline constexpr std::chrono::seconds driverLimit{75};

}  // namespace velora::testing
