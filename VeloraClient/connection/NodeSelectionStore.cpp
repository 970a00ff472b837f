/*
 * Binds the header's templates to the standard user defaults and supplies the two pieces they lean
 * on: the link hash that identifies a node, and the random draw made when no stored node matches.
 */
#include "VeloraClient/connection/NodeSelectionStore.h"

#include "platform/crypto/Hex.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"
#include "platform/defaults/UserDefaults.h"

namespace velora::NodeSelectionStore {

std::string fingerprint(const VeloraNode& node) {
    return crypto::hexEncodeLower(
        crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(node.uri.data()), node.uri.size())));
}

std::optional<VeloraNode> uniformChoice(const std::vector<VeloraNode>& nodes) {
    if (nodes.empty()) return std::nullopt;
    // The upper bound is the last valid index: three nodes give 0 and 2. The check above keeps it
    // from becoming -1.
    return nodes[static_cast<std::size_t>(crypto::uniformInt(0, static_cast<std::int64_t>(nodes.size()) - 1))];
}

void clear() {
    clear(UserDefaults::standard());
}

void remember(const std::optional<VeloraNode>& node) {
    remember(node, UserDefaults::standard());
}

std::optional<VeloraNode> automaticStartupNode(const std::vector<VeloraNode>& nodes) {
    return automaticStartupNode(nodes, UserDefaults::standard());
}

}  // namespace velora::NodeSelectionStore
