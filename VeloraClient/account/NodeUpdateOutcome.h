#pragma once

#include <string>

#include "VeloraClient/texts-and-diagnostics/LocalizedText.h"

namespace velora {

// How the last update of the node list ended.
enum class NodeUpdateOutcome { noPlan, updated, failed };

// The notice text before translation, and rendered in the run's language.
LocalizedText localizedMessage(NodeUpdateOutcome outcome);
std::string message(NodeUpdateOutcome outcome);

inline bool success(NodeUpdateOutcome outcome) {
    return outcome == NodeUpdateOutcome::updated;
}

}  // namespace velora
