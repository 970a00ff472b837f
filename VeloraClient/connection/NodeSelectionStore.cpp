#include "VeloraClient/connection/NodeSelectionStore.h"

#include "platform/crypto/Hex.h"
#include "platform/crypto/Random.h"
#include "platform/crypto/Sha256.h"

namespace velora::NodeSelectionStore {

std::string fingerprint(const VeloraNode& node) {
    return crypto::hexEncodeLower(
        crypto::sha256(ByteView(reinterpret_cast<const std::uint8_t*>(node.uri.data()), node.uri.size())));
}

std::optional<VeloraNode> uniformChoice(const std::vector<VeloraNode>& nodes) {
    if (nodes.empty()) return std::nullopt;
    return nodes[static_cast<std::size_t>(crypto::uniformInt(0, static_cast<std::int64_t>(nodes.size()) - 1))];
}

}  // namespace velora::NodeSelectionStore
