/*
 * Implements the lookups and typed reads of JsonValue. The ifBoolean to ifObject accessors give a
 * pointer or nullptr; the throwing ones pass that pointer through required, which returns the
 * value or picks the error kind. int64 and real build on number, so they share its errors for a
 * null or another type.
 */
#include "platform/json/JsonValue.h"

#include "platform/json/JsonError.h"

namespace velora {
namespace {

const char* typeName(JsonValue::Type type) {
    switch (type) {
        case JsonValue::Type::null:
            return "null";
        case JsonValue::Type::boolean:
            return "a boolean";
        case JsonValue::Type::number:
            return "a number";
        case JsonValue::Type::string:
            return "a string";
        case JsonValue::Type::array:
            return "an array";
        case JsonValue::Type::object:
            return "an object";
    }
    return "a value";
}

// Null is tested before the type mismatch so it gets its own kind: a string read reports
// valueNotFound on null but typeMismatch, "expected a string, found a number", on 7. The reference
// points into value and lives no longer than it.
template <typename T>
const T& required(const JsonValue& value, const T* found, const char* expected) {
    if (found != nullptr) return *found;
    if (value.isNull())
        throw JsonError(JsonError::Kind::valueNotFound, std::string("expected ") + expected + ", found null");
    throw JsonError(JsonError::Kind::typeMismatch,
                    std::string("expected ") + expected + ", found " + typeName(value.type()));
}

}  // namespace

const JsonValue* JsonValue::find(std::string_view key) const {
    const Object* members = ifObject();
    if (members == nullptr) return nullptr;
    const auto it = members->find(key);
    return it == members->end() ? nullptr : &it->second;
}

// A member that holds null is returned like any other; the error comes from the typed read that
// follows.
const JsonValue& JsonValue::at(std::string_view key) const {
    const Object& members = required(*this, ifObject(), "an object");
    const auto it = members.find(key);
    if (it == members.end())
        throw JsonError(JsonError::Kind::keyNotFound, "no value for the key \"" + std::string(key) + "\"");
    return it->second;
}

bool JsonValue::boolean() const {
    return required(*this, ifBoolean(), "a boolean");
}
const JsonNumber& JsonValue::number() const {
    return required(*this, ifNumber(), "a number");
}
const std::string& JsonValue::string() const {
    return required(*this, ifString(), "a string");
}
const JsonValue::Array& JsonValue::array() const {
    return required(*this, ifArray(), "an array");
}
const JsonValue::Object& JsonValue::object() const {
    return required(*this, ifObject(), "an object");
}

std::int64_t JsonValue::int64() const {
    // 1.0 passes as 1, while 1.5 is a number but has no exact integer and throws.
    const JsonNumber& value = number();
    const auto exact = value.exactInt64();
    if (!exact)
        throw JsonError(JsonError::Kind::dataCorrupted,
                        "the number " + value.text() + " does not fit a 64-bit integer");
    return *exact;
}

double JsonValue::real() const {
    return number().toDouble();
}

}  // namespace velora
