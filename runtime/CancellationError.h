#pragma once

#include <exception>

namespace velora {

// Thrown inside a cancelled task by checkCancellation() and sleepFor(); it unwinds the task the way
// any error does, so clean-up in destructors and catch blocks runs.
class CancellationError : public std::exception {
public:
    const char* what() const noexcept override { return "the task was cancelled"; }
};

}  // namespace velora
