/*
 * Turns Chinese templates into interface texts, in Chinese or through the English table, and finds
 * a message for an exception. baseText chooses the language version and render fills its
 * placeholders; the overloads without a language flag use isChinese. The language choice and the
 * table are each set up at first use and then stay fixed for the process.
 */
#include "VeloraClient/texts-and-diagnostics/L10n.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "VeloraClient/texts-and-diagnostics/EnglishTable.h"
#include "VeloraClient/texts-and-diagnostics/LocalizedError.h"
#include "platform/locale/PreferredLanguages.h"

namespace velora::L10n {
namespace {

constexpr std::string_view kPlaceholder = "%@";
constexpr const char* kErrorFallback = "操作未完成，请稍后重试。";

// The result may be a view of the argument itself, so the caller's text must outlive it. A
// template without an English row stays Chinese.
std::string_view baseText(std::string_view templateText, bool chinese) {
    if (chinese) {
        return templateText;
    }
    const Table& table = english();
    const auto found = table.find(templateText);
    return found == table.end() ? templateText : found->second;
}

// Gives one piece more than there are placeholders, empty ones included: "%@ / %@" yields "", " /
// " and "".
std::vector<std::string_view> splitAtPlaceholders(std::string_view text) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(kPlaceholder);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return pieces;
        }
        text.remove_prefix(at + kPlaceholder.size());
    }
}

std::optional<std::string> ownDescription(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so it is handled beforehand.
    if (!error) {
        return std::nullopt;
    }
    try {
        std::rethrow_exception(error);
    } catch (const LocalizedError& localized) {
        return localized.errorDescription();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

bool usesSimplifiedChinese(const std::vector<std::string>& preferredLanguages) {
    std::string tag = preferredLanguages.empty() ? std::string("en") : preferredLanguages.front();
    // Only the first preference counts: "zh_CN" becomes "zh-cn" and matches, while an empty list
    // counts as English.
    std::ranges::transform(tag, tag.begin(),
                           [](unsigned char c) { return c == '_' ? '-' : static_cast<char>(std::tolower(c)); });
    return tag == "zh" || tag.starts_with("zh-");
}

bool isChinese() {
    static const bool chinese = usesSimplifiedChinese(locale::preferredLanguages());
    return chinese;
}

const Table& english() {
    static const Table table = [] {
        const auto rows = englishRows();
        Table built;
        built.reserve(rows.size());
        for (const auto& [key, value] : rows) {
            built.emplace(key, value);
        }
        return built;
    }();
    return table;
}

std::string render(std::string_view templateText, const std::vector<std::string>& arguments, bool chinese) {
    const std::string_view base = baseText(templateText, chinese);
    if (arguments.empty()) {
        return std::string(base);
    }
    // Split before inserting, so a placeholder inside an argument is never filled in.
    const auto pieces = splitAtPlaceholders(base);
    // A translation whose placeholder count does not match is returned unfilled, which also keeps
    // the loop below within pieces. "Wait %@ s" with "30" splits into "Wait " and " s" and gives
    // "Wait 30 s".
    if (pieces.size() != arguments.size() + 1) {
        return std::string(base);
    }
    std::string result(pieces.front());
    for (std::size_t index = 0; index < arguments.size(); ++index) {
        result.append(arguments[index]);
        result.append(pieces[index + 1]);
    }
    return result;
}

std::string text(const LocalizedText& text) {
    return render(text.templateText, text.arguments, isChinese());
}

std::string existing(std::string_view text, bool chinese) {
    return std::string(baseText(text, chinese));
}

std::string existing(std::string_view text) {
    return existing(text, isChinese());
}

std::string errorMessage(const std::exception_ptr& error, bool chinese) {
    if (auto description = ownDescription(error)) {
        // The error supplies its own finished text, so the chinese flag affects only the fallback.
        return std::move(*description);
    }
    return render(kErrorFallback, {}, chinese);
}

std::string errorMessage(const std::exception_ptr& error) {
    return errorMessage(error, isChinese());
}

std::string errorMessage(const std::exception& error) {
    // The cast looks at the object's dynamic type, so it finds LocalizedError even as a separate
    // base beside std::exception.
    if (const auto* localized = dynamic_cast<const LocalizedError*>(&error)) {
        if (auto description = localized->errorDescription()) {
            return std::move(*description);
        }
    }
    return text(kErrorFallback);
}

}  // namespace velora::L10n
