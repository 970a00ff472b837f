#pragma once

#include <functional>
#include <string>

#include "runtime/Bytes.h"

namespace velora {

// The helper's three operations, in their interface order. Every one is answered with a success
// flag and a text; the reply may be called from any thread, and only its first call counts.
class HelperInterface {
public:
    using Reply = std::function<void(bool, std::string)>;

    virtual ~HelperInterface() = default;
    virtual void start(Bytes configuration, Reply reply) = 0;
    virtual void stop(Reply reply) = 0;
    virtual void status(Reply reply) = 0;
};

}  // namespace velora
