#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/statusitem/testing/SniTestHost.h"

namespace velora::statusitem::testing {

// One item of a menu as a tray host reads it from the item's dbusmenu layout.
struct ExportedItem {
    int id = 0;
    std::string label;
    bool separator = false;
    bool enabled = true;
    bool visible = true;
    std::optional<int> toggle;  // "toggle-state" of check and radio items
    std::string toggleType;     // "checkmark", "radio" or none
    std::string shortcut;       // "Control+q"; key presses after one another joined by ", "
    std::vector<ExportedItem> children;
};

// One line per item as a test compares them: "---" for a separator, else the label after the marks
// "✓ " (checked), "(off) " (disabled) and "(hidden) ", in that order from the left.
std::vector<std::string> describe(const std::vector<ExportedItem>& items);

// The whole layout below the root (GetLayout(0, -1)); empty when the item does not answer.
std::vector<ExportedItem> exportedMenu(SniTestHost& host, const std::string& service);

}  // namespace velora::statusitem::testing
