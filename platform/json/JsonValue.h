#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/JsonNumber.h"

namespace velora {

// A document read by JsonReader::read: the same tree for strict JSON and JSON5. Object keys are
// unique (a later duplicate replaced the earlier one) and numbers keep their text.
//
// The typed accessors read a value the way a decoder does and throw JsonError: valueNotFound
// for a null where a value is required, typeMismatch for another type, keyNotFound for a missing
// key, dataCorrupted for a number that is not what was asked for.
class JsonValue {
public:
    using Array = std::vector<JsonValue>;
    using Object = std::map<std::string, JsonValue, std::less<>>;
    enum class Type { null, boolean, number, string, array, object };

    JsonValue() = default;
    explicit JsonValue(bool value) : value_(value) {}
    explicit JsonValue(JsonNumber value) : value_(std::move(value)) {}
    explicit JsonValue(std::string value) : value_(std::move(value)) {}
    explicit JsonValue(Array value) : value_(std::move(value)) {}
    explicit JsonValue(Object value) : value_(std::move(value)) {}

    Type type() const { return static_cast<Type>(value_.index()); }
    bool isNull() const { return type() == Type::null; }

    // The value when it has this type, else nullptr.
    const bool* ifBoolean() const { return std::get_if<bool>(&value_); }
    const JsonNumber* ifNumber() const { return std::get_if<JsonNumber>(&value_); }
    const std::string* ifString() const { return std::get_if<std::string>(&value_); }
    const Array* ifArray() const { return std::get_if<Array>(&value_); }
    const Object* ifObject() const { return std::get_if<Object>(&value_); }

    // The member `key` of an object; nullptr when this is no object or has no such key.
    const JsonValue* find(std::string_view key) const;

    // The member `key` of an object: typeMismatch when this is no object, keyNotFound without it.
    const JsonValue& at(std::string_view key) const;

    bool boolean() const;
    const JsonNumber& number() const;
    const std::string& string() const;
    const Array& array() const;
    const Object& object() const;
    // A number that is an exact integer within the signed 64-bit range, else dataCorrupted.
    std::int64_t int64() const;
    double real() const;

    friend bool operator==(const JsonValue&, const JsonValue&) = default;

private:
    // The order of the alternatives is the order of Type.
    std::variant<std::monostate, bool, JsonNumber, std::string, Array, Object> value_;
};

}  // namespace velora
