/*
 * Walks two trees in step for tests, stopping at the first difference in type, size, key or value.
 */
#pragma once

#include "platform/json/JsonValue.h"

namespace velora::testing {

// Whether two trees are equal with numbers compared by value rather than by text, so that
// "0x1F" matches "31" and ".5" matches "0.5".
inline bool sameTree(const JsonValue& a, const JsonValue& b) {
    if (a.type() != b.type()) return false;
    // The types already match, so the same accessor on b cannot return nullptr.
    if (const auto* number = a.ifNumber()) {
        const auto left = number->plainDecimal();
        const auto right = b.ifNumber()->plainDecimal();
        // NaN and the infinities have no plain decimal, so they are compared as written.
        return left && right ? *left == *right : number->text() == b.ifNumber()->text();
    }
    if (const auto* array = a.ifArray()) {
        const auto& other = *b.ifArray();
        if (array->size() != other.size()) return false;
        for (std::size_t i = 0; i < array->size(); ++i) {
            if (!sameTree((*array)[i], other[i])) return false;
        }
        return true;
    }
    if (const auto* object = a.ifObject()) {
        const auto& other = *b.ifObject();
        if (object->size() != other.size()) return false;
        // Both maps are sorted by key and equal in size, so one pass pairs the members whatever
        // their order in the text.
        for (auto left = object->begin(), right = other.begin(); left != object->end(); ++left, ++right) {
            if (left->first != right->first || !sameTree(left->second, right->second)) return false;
        }
        return true;
    }
    return a == b;
}

}  // namespace velora::testing
