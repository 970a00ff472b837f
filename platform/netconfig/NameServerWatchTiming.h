#pragma once

#include <chrono>

namespace velora::netconfig {

// How long the name-server watch reads and rests. The helper's are part of its timings
// (HelperTimings), handed down to each watch; the defaults are the installed helper's.
struct NameServerWatchTiming {
    // A look ends after this long, whatever it read: big messages that keep coming must leave the
    // queue its other work too (a stop among them).
    std::chrono::milliseconds lookAtMost{20};
    // The rest after a look that read few messages: long enough that a flood of others' messages costs
    // a wake per batch, far below the second within which a change of the servers must be taken in;
    // short enough that the socket, which holds a few hundred small messages, does not fill
    // meanwhile and leave the rest queued at the bus.
    std::chrono::milliseconds restAfterNothing{10};
    // How often resolved's servers are reported changed while others' messages crowd the connection,
    // and how long after the last crowded look: the bus drops what comes for a connection whose queue
    // is full, resolved's announcements too.
    std::chrono::milliseconds lookAgainAfterCrowding{1000};
};

}  // namespace velora::netconfig
