#pragma once

#include <optional>
#include <string>

namespace velora {

// Mixed into the application's error types that carry their own user text, already rendered
// through the text table when it is read.
class LocalizedError {
public:
    virtual ~LocalizedError() = default;
    virtual std::optional<std::string> errorDescription() const = 0;
};

}  // namespace velora
