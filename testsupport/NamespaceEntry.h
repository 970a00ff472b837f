#pragma once

#include <string>

#include "runtime/UniqueFd.h"

namespace velora::testing {

// Puts the calling thread into a named network namespace ("ip netns" names) until the object goes.
// Sockets made meanwhile, and processes started from this thread, belong to that namespace.
class NamespaceEntry {
public:
    // Throws std::system_error when the namespace cannot be entered.
    explicit NamespaceEntry(const std::string& name);
    ~NamespaceEntry();
    NamespaceEntry(const NamespaceEntry&) = delete;
    NamespaceEntry& operator=(const NamespaceEntry&) = delete;

private:
    UniqueFd previous_;
};

}  // namespace velora::testing
