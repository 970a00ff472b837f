#pragma once

#include <memory>
#include <stop_token>

#include "platform/http/Request.h"
#include "platform/http/Response.h"
#include "platform/http/SessionConfig.h"
#include "platform/http/TaskDelegate.h"
#include "platform/http/TransportError.h"

namespace velora::http {

// An ephemeral HTTPS session. It holds only its settings, so one session serves any number of
// concurrent transfers and keeps nothing between them.
class Session {
public:
    // Without a delegate, redirects are followed (at most 16, https only).
    Session(SessionConfig config, std::shared_ptr<const TaskDelegate> delegate);

    // Sends the request and waits for the complete answer. Blocks the calling thread for up to the
    // resource time-out: callers on the main thread go through runInBackground. Any HTTP status is
    // a Response; no answer at all throws TransportError (URLErrorCode::cancelled once stop is
    // requested).
    Response perform(const Request& request, std::stop_token stop = {}) const;
    // The same with a delegate of this transfer alone, which decides its redirects in place of the
    // session's delegate and receives its metrics.
    Response perform(const Request& request, const TaskDelegate& taskDelegate, std::stop_token stop = {}) const;

    const SessionConfig& config() const { return config_; }

private:
    Response run(const Request& request, const TaskDelegate* redirects, const TaskDelegate* metrics,
                 std::stop_token stop) const;

    SessionConfig config_;
    std::shared_ptr<const TaskDelegate> delegate_;
};

}  // namespace velora::http
