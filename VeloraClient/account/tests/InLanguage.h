#pragma once

#include <string>

#include "VeloraClient/texts-and-diagnostics/L10n.h"

namespace velora::testing {

// A text as a run in Chinese or in English shows it.
inline std::string inLanguage(const LocalizedText& text, bool chinese) {
    return L10n::render(text.templateText, text.arguments, chinese);
}

}  // namespace velora::testing
