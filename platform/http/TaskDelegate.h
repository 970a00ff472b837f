#pragma once

#include <optional>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/http/TaskMetrics.h"

namespace velora::http {

// The part of a session's behaviour its owner decides per transfer. A session without a delegate
// follows redirects, as the platform does by default.
class TaskDelegate {
public:
    virtual ~TaskDelegate() = default;

    // Called for a redirect answer (301, 302, 303, 307, 308 with a Location). The answer is the
    // request to send next, or nothing to end the transfer with the redirect answer as its result.
    virtual std::optional<Request> willPerformHTTPRedirection(const Response& redirect,
                                                              const Request& proposed) const = 0;

    // Called once when the transfer has ended, answered or failed, before perform returns.
    virtual void didFinishCollecting(const TaskMetrics&) const {}
};

}  // namespace velora::http
