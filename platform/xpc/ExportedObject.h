#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/Bytes.h"

namespace velora::xpc {

// The answer to one call: a success flag and a text. It may be called from any thread; only its
// first call counts.
using Reply = std::function<void(bool, std::string)>;

// What a service connection exports: the receiver of every call the client makes, named by its
// selector text, with the call's bytes argument when it has one.
class ExportedObject {
public:
    virtual ~ExportedObject() = default;
    // False when the object has no such method or the call's argument does not fit it; the
    // connection then ends.
    virtual bool call(const std::string& selector, std::optional<Bytes> data, Reply reply) = 0;
};

}  // namespace velora::xpc
