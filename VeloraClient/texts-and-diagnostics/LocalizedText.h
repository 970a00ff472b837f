#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace velora {

// A user text as its call site writes it: the Chinese source text with "%@" standing for each
// inserted value, and the values already turned into text. The template is the key of the
// English table, so a call site must build it exactly as the table spells it.
struct LocalizedText {
    // A value inserted into a text; made with `arg(...)`.
    struct Argument {
        std::string text;
    };

    // Assembles a template from literal pieces and values in reading order.
    class StringInterpolation {
    public:
        // The capacity hints are accepted for symmetry with string builders and not used.
        explicit StringInterpolation(std::size_t literalCapacity = 0, std::size_t interpolationCount = 0);

        void appendLiteral(std::string_view literal);
        void appendInterpolation(std::string_view value);
        void appendInterpolation(const Argument& value);
        template <std::integral Integer>
        requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) void appendInterpolation(Integer value) {
            appendInterpolation(std::string_view(std::to_string(value)));
        }

    private:
        friend struct LocalizedText;
        std::string templateText_;
        std::vector<std::string> arguments_;
    };

    // A text without inserted values; implicit so that `L10n::text("未连接")` reads naturally.
    LocalizedText(const char* literal);  // NOLINT(google-explicit-constructor)
    explicit LocalizedText(std::string_view literal);
    explicit LocalizedText(StringInterpolation builder);

    std::string templateText;
    std::vector<std::string> arguments;
};

// Marks a value to insert: a text unchanged, a whole number in plain decimal.
inline LocalizedText::Argument arg(std::string_view value) {
    return {std::string(value)};
}
inline LocalizedText::Argument arg(const char* value) {
    return {std::string(value)};
}
inline LocalizedText::Argument arg(const std::string& value) {
    return {value};
}
template <std::integral Integer>
requires(!std::same_as<Integer, bool> && !std::same_as<Integer, char>) LocalizedText::Argument arg(Integer value) {
    return {std::to_string(value)};
}

namespace detail {

// Literal pieces must be string literals and values must go through `arg`, so that a value can
// never end up in the template (and so in the lookup key) by mistake.
template <std::size_t N>
void appendPiece(LocalizedText::StringInterpolation& builder, const char (&literal)[N]) {
    builder.appendLiteral(std::string_view(literal));
}

inline void appendPiece(LocalizedText::StringInterpolation& builder, const LocalizedText::Argument& value) {
    builder.appendInterpolation(value);
}

}  // namespace detail

// localized("已读取 ", arg(count), " 个节点。请选择节点并启动 VPN。") gives the template
// "已读取 %@ 个节点。请选择节点并启动 VPN。" with the count as its one argument.
template <typename... Pieces>
LocalizedText localized(const Pieces&... pieces) {
    LocalizedText::StringInterpolation builder(0, sizeof...(Pieces));
    (detail::appendPiece(builder, pieces), ...);
    return LocalizedText(std::move(builder));
}

}  // namespace velora
