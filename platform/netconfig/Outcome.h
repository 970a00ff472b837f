#pragma once

#include <optional>
#include <utility>

namespace velora::netconfig {

// Why something gave no value; made with failed(), taken by an Outcome.
template <class E>
struct Failed {
    E error;
};

template <class E>
constexpr Failed<E> failed(E error) {
    return {error};
}

// A value, or why there is none: the part of std::expected this code needs, which clang 14 (the
// sanitizer build's compiler) does not offer with g++ 12's library.
template <class T, class E>
class Outcome {
public:
    Outcome(T value) : value_(std::move(value)) {}         // NOLINT: a value is an outcome
    Outcome(Failed<E> failure) : error_(failure.error) {}  // NOLINT: so is a failure

    bool has_value() const { return value_.has_value(); }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    T value_or(T otherwise) const { return value_ ? *value_ : std::move(otherwise); }
    // Only for an outcome without a value.
    E error() const { return error_; }
    bool operator==(const T& other) const { return value_ && *value_ == other; }

private:
    std::optional<T> value_;
    E error_{};
};

template <class E>
class Outcome<void, E> {
public:
    Outcome() = default;
    Outcome(Failed<E> failure) : failed_(true), error_(failure.error) {}  // NOLINT: a failure is an outcome

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    E error() const { return error_; }

private:
    bool failed_ = false;
    E error_{};
};

}  // namespace velora::netconfig
