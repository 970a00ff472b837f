#pragma once

#include <exception>

namespace velora::ConfigurationPolicy {

// The one refusal of a core configuration. It carries no detail on purpose: the caller reports
// a single configuration error whatever rule failed.
class Invalid : public std::exception {
public:
    enum Case { rejected };

    Invalid(Case value = rejected) : value_(value) {}

    Case value() const { return value_; }
    const char* what() const noexcept override { return "configuration rejected"; }

    friend bool operator==(const Invalid& a, const Invalid& b) { return a.value_ == b.value_; }

private:
    Case value_;
};

}  // namespace velora::ConfigurationPolicy
