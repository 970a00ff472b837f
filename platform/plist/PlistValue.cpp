#include "platform/plist/PlistValue.h"

#include <cmath>
#include <optional>

namespace velora::plist {
namespace {

// Numbers of any kind (booleans count as 0 and 1), compared exactly: an integer equals a real
// only when the real is integral and the same value.
struct Number {
    bool isReal;
    std::int64_t integer;
    double real;
};

std::optional<Number> number(const PlistValue::Storage& value) {
    if (const auto* b = std::get_if<bool>(&value)) return Number{false, *b ? 1 : 0, 0};
    if (const auto* i = std::get_if<std::int64_t>(&value)) return Number{false, *i, 0};
    if (const auto* r = std::get_if<double>(&value)) return Number{true, 0, *r};
    return std::nullopt;
}

bool equalNumbers(const Number& a, const Number& b) {
    if (a.isReal && b.isReal) return a.real == b.real;
    if (!a.isReal && !b.isReal) return a.integer == b.integer;
    const Number& real = a.isReal ? a : b;
    const Number& integer = a.isReal ? b : a;
    // 2^63 as a double is exactly representable; anything at or beyond it cannot be an int64.
    if (!(std::fabs(real.real) < 9223372036854775808.0) || std::trunc(real.real) != real.real) {
        return false;
    }
    return static_cast<std::int64_t>(real.real) == integer.integer;
}

}  // namespace

bool operator==(const PlistValue& a, const PlistValue& b) {
    const auto numberA = number(a.storage_);
    const auto numberB = number(b.storage_);
    if (numberA || numberB) return numberA && numberB && equalNumbers(*numberA, *numberB);
    // Same-kind comparison for the rest; arrays and dictionaries recurse through this operator.
    return a.storage_ == b.storage_;
}

bool isTrueNumber(const PlistValue* value) {
    if (!value) return false;
    if (const auto* flag = value->as<bool>()) return *flag;
    if (const auto* integer = value->as<std::int64_t>()) return *integer != 0;
    if (const auto* real = value->as<double>()) return *real != 0;
    return false;
}

}  // namespace velora::plist
