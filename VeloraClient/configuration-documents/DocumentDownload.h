#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/Bytes.h"
#include "runtime/Task.h"

namespace velora {

// The answer to one GET of a service document. A failed transfer is thrown instead
// (http::TransportError, or the caller's own error for a refused answer).
struct DocumentReply {
    bool isHTTP = true;
    long status = 0;
    Bytes body;
    // The length of the whole body, also of the part that was counted but not kept.
    std::uint64_t bytesReceived = 0;
};

// One download of a document address; the stores take one so tests can stand in for the network.
using DocumentDownload = std::function<Task<DocumentReply>(std::string url)>;

}  // namespace velora
