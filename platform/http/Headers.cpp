/*
 * Keeps header fields as an ordered list of name and value pairs in which a name can occur more
 * than once. Lookup, removal and replacement compare names through equalsIgnoringCase, while add
 * appends without comparing.
 */
#include "platform/http/Headers.h"

#include <algorithm>

namespace velora::http {

namespace {
char lowerAscii(char c) {
    // Only A to Z change, whatever the locale; bytes outside ASCII compare exactly.
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

Headers::Headers(std::initializer_list<Field> fields) : fields_(fields) {}

void Headers::add(std::string name, std::string value) {
    fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string name, std::string value) {
    // The new field goes to the end of the list, not to the place of the old one.
    remove(name);
    add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

bool Headers::contains(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(),
                       [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> Headers::value(std::string_view name) const {
    // Stays empty when no field matches, so an absent field differs from one with an empty value.
    std::optional<std::string> joined;
    for (const auto& [fieldName, fieldValue] : fields_) {
        if (!equalsIgnoringCase(fieldName, name)) continue;
        if (joined) {
            joined->append(", ").append(fieldValue);
        } else {
            joined = fieldValue;
        }
    }
    return joined;
}

}  // namespace velora::http
