#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "VeloraClient/texts-and-diagnostics/LocalizedText.h"

// The application's two languages: texts are written in Chinese at their call sites and shown
// in Chinese or, through one fixed table, in English. The language is chosen once per run.
namespace velora::L10n {

using Table = std::unordered_map<std::string_view, std::string_view>;

// True when this run shows Chinese; decided from the first preferred language on first use.
bool isChinese();

// The language rule: the first tag, lower-cased with "_" read as "-", is "zh" or starts with
// "zh-"; no tag at all counts as English.
bool usesSimplifiedChinese(const std::vector<std::string>& preferredLanguages);

// Chinese template -> English template; built on first use, never in a Chinese run.
const Table& english();

// The text of a call site in this run's language.
std::string text(const LocalizedText& text);

// text("已读取 ", arg(n), " 个节点。请选择节点并启动 VPN。")
template <typename... Pieces>
requires(sizeof...(Pieces) > 1) std::string text(const Pieces&... pieces) {
    return text(localized(pieces...));
}

// Substitutes the arguments only when the base text has exactly one "%@" per argument;
// otherwise the base text is shown as it is, placeholders included.
std::string render(std::string_view templateText, const std::vector<std::string>& arguments, bool chinese);

// Translates a whole finished Chinese text (a daemon reply, a state name); anything that is no
// key stays as it is.
std::string existing(std::string_view text);
std::string existing(std::string_view text, bool chinese);

// The error's own user text when it carries one (`LocalizedError`), else the generic fallback.
std::string errorMessage(const std::exception& error);
std::string errorMessage(const std::exception_ptr& error);
std::string errorMessage(const std::exception_ptr& error, bool chinese);

}  // namespace velora::L10n
