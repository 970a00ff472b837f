/*
 * Composes the exception's text from domain, code and an optional detail.
 */
#include "platform/http/TransportError.h"

namespace velora::http {

TransportError::TransportError(long code, const std::string& detail) : TransportError(urlErrorDomain, code, detail) {}

// The base is initialised before the members, so the text reads domain before it is moved from.
TransportError::TransportError(std::string domain, long code, const std::string& detail)
    : std::runtime_error(domain + " " + std::to_string(code) + (detail.empty() ? "" : ": " + detail)),
      domain_(std::move(domain)),
      code_(code) {}

}  // namespace velora::http
