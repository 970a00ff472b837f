#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/plist/PlistDate.h"
#include "runtime/Bytes.h"

namespace velora::plist {

class PlistValue;
using PlistArray = std::vector<PlistValue>;
using PlistDict = std::map<std::string, PlistValue>;

// One property-list value. Equality is by value: numbers compare by numeric value whatever their
// stored kind (integer 1 == boolean true == real 1.0, integer 0 == boolean false), strings by
// their bytes, arrays in order, dictionaries by key set and values; other kinds never match
// (the string "8080" is not the integer 8080).
class PlistValue {
public:
    using Storage = std::variant<bool, std::int64_t, double, std::string, Bytes, PlistDate, PlistArray, PlistDict>;

    PlistValue() : storage_(PlistDict{}) {}
    PlistValue(bool value) : storage_(value) {}
    PlistValue(int value) : storage_(std::int64_t{value}) {}
    PlistValue(std::int64_t value) : storage_(value) {}
    PlistValue(double value) : storage_(value) {}
    PlistValue(const char* value) : storage_(std::string(value)) {}
    PlistValue(std::string value) : storage_(std::move(value)) {}
    PlistValue(Bytes value) : storage_(std::move(value)) {}
    PlistValue(PlistDate value) : storage_(value) {}
    PlistValue(PlistArray value) : storage_(std::move(value)) {}
    PlistValue(PlistDict value) : storage_(std::move(value)) {}

    const Storage& storage() const { return storage_; }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(storage_);
    }
    // The value as T, or nullptr when it is of another kind.
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&storage_);
    }
    template <typename T>
    T* as() {
        return std::get_if<T>(&storage_);
    }

    friend bool operator==(const PlistValue& a, const PlistValue& b);

private:
    Storage storage_;
};

// The value under `key`, or null when the dictionary has none.
inline const PlistValue* member(const PlistDict& dict, const std::string& key) {
    const auto found = dict.find(key);
    return found == dict.end() ? nullptr : &found->second;
}

// Whether a value is a number whose Boolean value is true: a Boolean true, or an integer or real
// other than 0. Anything else, and no value, is false.
bool isTrueNumber(const PlistValue* value);

}  // namespace velora::plist
