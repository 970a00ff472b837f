#pragma once

#include <string>
#include <string_view>

// Website addresses about to open in the browser get a fresh cache-busting query item, so the
// browser and every cache on the way ask for the page anew.
namespace velora::WebsiteLink {

inline constexpr std::string_view queryItemName = "_zqv";

// The address with every "_zqv" item removed and one with a new random UUID appended last; other
// items keep their order and their text byte for byte. An address that cannot be split into its
// components, or rebuilt from them, comes back unchanged.
std::string fresh(std::string_view url);

}  // namespace velora::WebsiteLink
