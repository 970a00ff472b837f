#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/plist/PlistValue.h"

// What a proxy-mode connection writes into a network service's proxies dictionary, and what is
// put back afterwards. Keys change in groups, and a group is put back only as a whole.
namespace velora::SystemProxySnapshot {

using Group = std::vector<std::string_view>;

// The seven groups, in order.
const std::vector<Group>& groups();

// A copy of `proxies` pointing HTTP, HTTPS and SOCKS at 127.0.0.1:`port`, with automatic
// configuration, discovery, exceptions and simple-host exclusion off. Other keys are kept.
plist::PlistDict applying(const plist::PlistDict& proxies, std::int64_t port);

// A copy of `current` in which every group still as `applied` left it returns to `before`
// (keys `before` lacks are removed); groups changed since keep their current values.
plist::PlistDict restoring(const plist::PlistDict& current, const plist::PlistDict& before,
                           const plist::PlistDict& applied);

// Both absent, or both present and equal as property-list values.
bool equal(const std::optional<plist::PlistValue>& a, const std::optional<plist::PlistValue>& b);

}  // namespace velora::SystemProxySnapshot
