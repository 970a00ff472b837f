#pragma once

#include <optional>

#include "platform/netconfig/IPAddress.h"

// The kernel's addresses and routes of the calling thread's network namespace, over rtnetlink.
// Every call is one request with a deadline for the kernel's answer; a failure to ask at all throws
// std::system_error.
namespace velora::netconfig::RouteTable {

// The index of the link that holds `address` as its own; none when no link does.
std::optional<int> linkHolding(const IPAddress& address);

// Whether the link is administratively up (routes through it can be made).
bool linkIsUp(int link);

// The index of the link a packet to `destination` would leave through; none without a route.
std::optional<int> outputLink(const IPAddress& destination);

// A route in the main table for `destination` alone through `link`. False, with nothing changed,
// when the kernel refuses it (a route for exactly that address already exists, the link is gone).
bool addHostRoute(const IPAddress& destination, int link);

// Removes that route; false when it is not there (it goes with its link).
bool removeHostRoute(const IPAddress& destination, int link) noexcept;

}  // namespace velora::netconfig::RouteTable
