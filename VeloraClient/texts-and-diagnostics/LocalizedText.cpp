/*
 * Builds a text's template and its inserted values side by side, then moves both into a
 * LocalizedText, whose template serves as the lookup key.
 */
#include "VeloraClient/texts-and-diagnostics/LocalizedText.h"

namespace velora {

LocalizedText::StringInterpolation::StringInterpolation(std::size_t, std::size_t) {}

void LocalizedText::StringInterpolation::appendLiteral(std::string_view literal) {
    templateText_.append(literal);
}

// One placeholder and one argument are added together, so their counts stay equal, which rendering
// requires before it substitutes.
void LocalizedText::StringInterpolation::appendInterpolation(std::string_view value) {
    templateText_.append("%@");
    arguments_.emplace_back(value);
}

void LocalizedText::StringInterpolation::appendInterpolation(const Argument& value) {
    appendInterpolation(std::string_view(value.text));
}

LocalizedText::LocalizedText(const char* literal) : templateText(literal) {}

LocalizedText::LocalizedText(std::string_view literal) : templateText(literal) {}

LocalizedText::LocalizedText(StringInterpolation builder)
    : templateText(std::move(builder.templateText_)), arguments(std::move(builder.arguments_)) {}

}  // namespace velora
