#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "VeloraClient/account/VeloraNode.h"
#include "runtime/Bytes.h"

// Subscription text (node URIs one per line, plain or as one Base64 block) to the node list.
namespace velora::SubscriptionParser {

// Never fails: lines that are no known node are left out, and ids number the kept nodes.
std::vector<VeloraNode> parse(std::string_view text);

// Base64 as subscriptions write it: white space anywhere, the URL-safe alphabet and missing
// padding are accepted. No value for anything else.
std::optional<Bytes> decodeBase64(std::string_view text);

}  // namespace velora::SubscriptionParser
