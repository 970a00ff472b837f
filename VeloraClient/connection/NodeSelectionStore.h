#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "VeloraClient/account/VeloraNode.h"
#include "VeloraClient/connection/ConnectionMode.h"
#include "platform/plist/PlistValue.h"

// Remembers the user's node by its name and a fingerprint of its link, which survive a reload of
// the subscription (the index does not), and picks the node for the automatic connection at
// start-up. `Defaults` is the user-defaults store (`string(key)`, `set(key, value)`, `remove(key)`).
namespace velora::NodeSelectionStore {

inline constexpr const char* nameKey = "selectedNodeName";
inline constexpr const char* fingerprintKey = "selectedNodeFingerprint";

// Picks one node of the list, or none.
using Chooser = std::function<std::optional<VeloraNode>(const std::vector<VeloraNode>&)>;

// SHA-256 of the node's link as 64 lower-case hex digits.
std::string fingerprint(const VeloraNode& node);

// A node drawn uniformly from the system's secure generator; none for an empty list.
std::optional<VeloraNode> uniformChoice(const std::vector<VeloraNode>& nodes);

template <class Defaults>
void clear(Defaults& defaults) {
    defaults.remove(nameKey);
    defaults.remove(fingerprintKey);
}

template <class Defaults>
void remember(const std::optional<VeloraNode>& node, Defaults& defaults) {
    if (!node) return clear(defaults);
    defaults.set(nameKey, plist::PlistValue(node->name));
    defaults.set(fingerprintKey, plist::PlistValue(fingerprint(*node)));
}

// The remembered node found by fingerprint, else by exact name, else the chooser's pick. A node so
// found switches the saved mode to automatic and is remembered afresh; without one nothing is
// written.
template <class Defaults>
std::optional<VeloraNode> automaticStartupNode(const std::vector<VeloraNode>& nodes, Defaults& defaults,
                                               const Chooser& choose = uniformChoice) {
    if (nodes.empty()) return std::nullopt;
    const std::optional<std::string> storedFingerprint = defaults.string(fingerprintKey);
    const std::optional<std::string> storedName = defaults.string(nameKey);
    std::optional<VeloraNode> found;
    if (storedFingerprint) {
        for (const VeloraNode& node : nodes) {
            if (fingerprint(node) == *storedFingerprint) {
                found = node;
                break;
            }
        }
    }
    if (!found && storedName) {
        for (const VeloraNode& node : nodes) {
            if (node.name == *storedName) {
                found = node;
                break;
            }
        }
    }
    if (!found) found = choose(nodes);
    if (!found) return std::nullopt;
    defaults.set(ConnectionMode::defaultsKey,
                 plist::PlistValue(std::string(ConnectionMode(ConnectionMode::automatic).rawValue())));
    remember(found, defaults);
    return found;
}

// The same three over the standard user defaults.
void clear();
void remember(const std::optional<VeloraNode>& node);
std::optional<VeloraNode> automaticStartupNode(const std::vector<VeloraNode>& nodes);

}  // namespace velora::NodeSelectionStore
